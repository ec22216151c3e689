// The data reader of one multipart upload's object upload
// (MultipartStream): it yields the parts' bodies one after the other in
// part-number order, each either spooled whole (spool.h) or read straight
// from its request, and keeps what the idle limit counts as activity.
// Safe for concurrent use by multiple threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "pkg/vemzagw/limits.h"
#include "pkg/vemzagw/spool.h"
#include "platform/env/clock.h"
#include "platform/errs/result.h"
#include "platform/io/io.h"
#include "platform/s3/object_layer.h"
#include "platform/task/task.h"

namespace kuvra::pkg::vemzagw {

namespace s3 = platform::s3;

// One part request's body waiting in (or being read by) a stream.
struct StreamPart {
  int number = 0;  // arrival number: 0 for the first new part, then 1, 2, ...
  int id = 0;      // the client's part number
  std::atomic<int64_t> size{0};
  s3::HashReader* reader = nullptr;  // guarded by the stream's mutex
  // The body, when it was spooled instead (then Reader is null); guarded by
  // the stream's mutex. Dropping it removes the file.
  std::unique_ptr<SpoolFile> spooled;
  std::string etag;  // MD5 of the body, set before Done on success
  // Set once: an empty error when the body has been read to its end,
  // otherwise the failure that ended the part.
  platform::task::OneShot<kuvra::Error> done;
};

// What became of a part body offered to a stream.
struct Offered {
  std::shared_ptr<StreamPart> part;
  // The number is in the object already (delivered, or being read): part is
  // that earlier copy, and the offered body was not taken.
  bool earlier = false;
};

// The data reader of one multipart upload's object upload.
class MultipartStream final : public io::Reader, public std::enable_shared_from_this<MultipartStream> {
 public:
  // clock: the clock of the idle limit, which must outlive the stream.
  explicit MultipartStream(std::chrono::milliseconds idle_limit = kDefaultMultipartIdle, env::Clock& clock = env::RealClock())
      : idle_limit_(idle_limit), clock_(clock), last_active_(clock.Now()) {}

  // Queues a part body read straight from its request. A number below 1
  // fails with "part %d already uploaded, next part ID is %d", any number
  // fails with the stream's error once it is closed or finished; a number
  // already in the object answers that copy (earlier). A queued part of the
  // same number is replaced; a request still waiting with it is released
  // with an error.
  Result<Offered> AddPart(int part_number, s3::HashReader& reader);
  // Queues a spooled part body whose MD5 is etag; its Done is set at once.
  // Fails, answers an earlier copy and replaces as AddPart does.
  Result<Offered> AddSpooledPart(int part_number, std::unique_ptr<SpoolFile> body, std::string etag);
  // The copy of this number that is in the object (delivered, or being
  // read), or null.
  std::shared_ptr<StreamPart> StoredPart(int part_number) const;
  // Whether a part with this number would wait for lower parts (a lower one
  // is missing, or the one before it is still being read) instead of being
  // read at once. False for numbers below the next one.
  bool WouldWait(int part_number) const;
  // Reads the parts in number order; end of data once closed at the first
  // missing number. A failing part body aborts the stream with its error.
  // Only the upload task calls it.
  io::ReadResult Read(io::ByteSpan buf) override;
  // No more parts are wanted: the queued parts that continue the sequence
  // are still delivered.
  void Close();
  // Fails the stream with err (the first failure is kept) and releases every
  // waiting part request with it. Nothing happens once the stream finished.
  void Abort(kuvra::Error err);
  // The numbers of the parts added so far that are delivered, being read or
  // queued.
  std::set<int> AddedParts() const;
  // S3's ETag of the parts delivered so far: the MD5 of their MD5s in part
  // order, "-" and their number; "" when a part's ETag is no MD5.
  std::string ObjectETag() const;

  // Activity for the idle limit: a request on the upload (Touch), and a part
  // body being received, for as long as the guard that Receive answers
  // lives (its end counts as activity too).
  void Touch();
  class Receiving {
   public:
    explicit Receiving(std::shared_ptr<MultipartStream> s) : s_(std::move(s)) {}
    Receiving(Receiving&&) = default;
    Receiving& operator=(Receiving&&) = default;
    ~Receiving();

   private:
    std::shared_ptr<MultipartStream> s_;
  };
  Receiving Receive();
  // Whether the stream saw no activity for the idle limit, up to now.
  bool Idle() const;
  // Whether a part was received or is being received (a part that failed
  // alone leaves nothing).
  bool HasParts() const;

 private:
  void AbortLocked(const kuvra::Error& err);
  // Why a part with this number is not taken; empty when it is.
  kuvra::Error RefusedLocked(int part_number) const;
  // Queues p (a new body of its number), or answers the copy in the object.
  Offered OfferLocked(std::shared_ptr<StreamPart> p);
  // The copy of this number in the object, or null.
  std::shared_ptr<StreamPart> StoredLocked(int part_number) const;
  bool IdleLocked() const;

  const std::chrono::milliseconds idle_limit_;
  env::Clock& clock_;
  mutable std::mutex mu_;
  std::condition_variable more_parts_;
  kuvra::Error err_;
  bool closed_ = false;
  bool finished_ = false;
  int next_id_ = 1;
  int next_number_ = 0;
  std::shared_ptr<StreamPart> current_part_;
  bool reading_ = false;  // the upload task is inside current_part_'s Read
  std::vector<std::shared_ptr<StreamPart>> parts_;
  std::map<int, std::shared_ptr<StreamPart>> delivered_;
  std::chrono::steady_clock::time_point last_active_;
  int receiving_ = 0;  // part bodies being received
};

std::shared_ptr<MultipartStream> NewMultipartStream(std::chrono::milliseconds idle_limit = kDefaultMultipartIdle,
                                                    env::Clock& clock = env::RealClock());

}  // namespace kuvra::pkg::vemzagw
