// Multipart uploads: each pending upload runs one object upload in a task
// of its own, whose data reader (MultipartStream) yields the parts' bodies
// one after the other in part-number order. A part body is taken whole into
// a spool file (spool.h) and its digest checked before it joins the stream,
// so a part that fails (a bad digest, a dropped connection) fails alone and
// can be sent again; its request is answered once the file is written. A
// part too large for the free spool is read straight from its request when
// it is next in line, and one that fails then ends the upload. A part sent
// again replaces the earlier copy while that is not yet in the object, and
// is compared with it once it is. Completing the upload ends the stream,
// aborting it makes the stream fail so that no object is stored; the
// registry keeps the latest completions, so that a repeated Complete gets
// the first one's answer.
//
// The upload task holds the object's key (keylock.h) from the first part
// until it ends, so no other writer of the key runs meanwhile. The registry
// caps the pending uploads and ends those that saw no request and received
// no part for the idle limit.
//
// Lock order: the registry's lock before a stream's mutex, never the other
// way. All types here are safe for concurrent use by multiple threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "pkg/vemzagw/keylock.h"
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

// How long an upload may go without a request and without a part being
// received before it is given up: a client that sent later parts and went
// away must not hold their requests, their spool files and the task for
// ever.
inline constexpr std::chrono::milliseconds kPartIdleLimit = std::chrono::minutes(5);

// The data reader of one multipart upload's object upload.
class MultipartStream final : public io::Reader, public std::enable_shared_from_this<MultipartStream> {
 public:
  // clock: the clock of the idle limit, which must outlive the stream.
  explicit MultipartStream(std::chrono::milliseconds idle_limit = kPartIdleLimit, env::Clock& clock = env::RealClock())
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
  void abortLocked(const kuvra::Error& err);
  // Why a part with this number is not taken; empty when it is.
  kuvra::Error refusedLocked(int part_number) const;
  // Queues p (a new body of its number), or answers the copy in the object.
  Offered offerLocked(std::shared_ptr<StreamPart> p);
  // The copy of this number in the object, or null.
  std::shared_ptr<StreamPart> storedLocked(int part_number) const;
  bool idleLocked() const;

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

std::shared_ptr<MultipartStream> NewMultipartStream(std::chrono::milliseconds idle_limit = kPartIdleLimit,
                                                    env::Clock& clock = env::RealClock());

struct MultipartUploadResult {
  kuvra::Error error;
  s3::ObjectInfo info;
};

// One pending upload.
class MultipartUpload {
 public:
  MultipartUpload(std::string id, std::string bucket, std::string object, s3::Metadata metadata,
                  std::chrono::milliseconds idle_limit = kPartIdleLimit, env::Clock& clock = env::RealClock());

  const std::string id;
  const std::string bucket;
  const std::string object;
  const s3::Metadata metadata;  // the registry's own copy (the task has another)
  platform::task::OneShot<MultipartUploadResult> done;
  const std::shared_ptr<MultipartStream> stream;

  void addCompletedPart(s3::PartInfo part);
  // The completed parts, one per part number (the latest request wins).
  std::vector<s3::PartInfo> getCompletedParts() const;
  void fail(kuvra::Error err);
  void complete(s3::ObjectInfo info);

  // The upload task starts with the first part (or at completion), so that
  // an upload that never gets a part does not replace the object at its
  // path. setStarter gives the task; start runs it once, after taking the
  // object's key with lock when given (failing with lock's error, SlowDown,
  // when the key stays busy; a later start tries again); the task gives the
  // key back with releaseKey. preventStart answers true when the task never
  // ran and never will.
  void setStarter(std::function<void()> starter);
  kuvra::Error start(const std::function<Result<KeyLock>()>& lock = {});
  bool preventStart();
  void releaseKey();
  bool started() const;

  // The upload saw a request (a part, a listing): activity for the idle
  // limit.
  void touch() { stream->Touch(); }

  // The upload this one replaced at the same location, when that one's task
  // may still be winding down: the task waits for it before it stores
  // anything, so that the old upload's clean-up cannot remove what the new
  // one writes under the same path. Taken once.
  std::shared_ptr<MultipartUpload> takePredecessor();
  void setPredecessor(std::shared_ptr<MultipartUpload> p);

 private:
  std::mutex start_mu_;  // serialises start: one request takes the key
  mutable std::mutex mu_;
  std::vector<s3::PartInfo> completed_;
  std::function<void()> starter_;
  bool started_ = false;
  KeyLock key_;
  std::shared_ptr<MultipartUpload> predecessor_;
};

// The default cap on pending uploads.
inline constexpr int kMaxPendingUploads = 1000;
// How many completions the registry keeps, and for how long after they
// ended, for Complete requests that are sent again.
inline constexpr size_t kCompletionsKept = 1000;
inline constexpr std::chrono::milliseconds kCompletionKeepTime = std::chrono::minutes(10);

// The registry of pending uploads and of the latest completions.
class MultipartUploads {
 public:
  // idle_limit: how long an upload may go without activity (an upload that
  // never started is ended by the registry, a started one by its stream);
  // max_pending: how many uploads may be pending at once; clock: the clock of
  // the idle limit and of the completions kept, which must outlive the
  // registry.
  explicit MultipartUploads(std::chrono::milliseconds idle_limit = kPartIdleLimit,
                            int max_pending = kMaxPendingUploads,
                            env::Clock& clock = env::RealClock());

  // Aborts every pending upload to the same bucket and object ("aborted by
  // another upload to the same location") and registers a new one under a
  // random ID (32 hexadecimal digits: 128 bits, so IDs do not repeat across
  // restarts). Fails with SlowDown (503) when max_pending uploads are
  // pending.
  Result<std::shared_ptr<MultipartUpload>> Create(const std::string& bucket, const std::string& object,
                                                  s3::Metadata metadata);
  // Fails with "pending upload %q missing" or "pending upload %q
  // bucket/object name mismatch" (S3 NoSuchUpload). An upload that never
  // started and was idle for the idle limit is ended on the way and missing.
  // The upload counts as active.
  Result<std::shared_ptr<MultipartUpload>> Get(const std::string& bucket, const std::string& object,
                                               const std::string& upload_id);
  // Get for a part request: the upload and the guard of the part being
  // received, taken under the registry's lock so that ClaimBucket sees it.
  Result<std::pair<std::shared_ptr<MultipartUpload>, MultipartStream::Receiving>> ReceivePart(
      const std::string& bucket, const std::string& object, const std::string& upload_id);
  // Get, then the entry leaves the registry.
  Result<std::shared_ptr<MultipartUpload>> Remove(const std::string& bucket, const std::string& object,
                                                  const std::string& upload_id);
  void RemoveByID(const std::string& upload_id);

  // Get, then the entry leaves the pending uploads for the completions,
  // with the part list it is completed with.
  Result<std::shared_ptr<MultipartUpload>> Complete(const std::string& bucket, const std::string& object,
                                                    const std::string& upload_id,
                                                    const std::vector<s3::CompletePart>& parts);
  // The upload of an earlier completion of upload_id with the same part
  // list, to take its result from. Fails with "pending upload %q missing"
  // when none is kept, with the name mismatch error, or with "upload %q was
  // completed with another part list" (all NoSuchUpload).
  Result<std::shared_ptr<MultipartUpload>> Completed(const std::string& bucket, const std::string& object,
                                                     const std::string& upload_id,
                                                     const std::vector<s3::CompletePart>& parts);
  // The completion of upload_id has its result: it is kept from now on for
  // kCompletionKeepTime (while at most kCompletionsKept are).
  void CompletionEnded(const std::string& upload_id);

  // Before a delete of bucket: false when an upload in it has received a
  // part or is being completed; otherwise the uploads pending in it are
  // aborted and removed, and true.
  bool ClaimBucket(const std::string& bucket);

  // Takes every pending upload out of the registry and aborts it with err:
  // a started upload task stops storing (nothing is committed), one that
  // never started never will. Answers the uploads whose tasks had started,
  // for the caller to wait on.
  std::vector<std::shared_ptr<MultipartUpload>> AbortAll(const kuvra::Error& err);

  // The number of pending uploads.
  size_t Pending();

 private:
  struct Completion {
    std::string bucket, object;
    std::vector<s3::CompletePart> parts;
    std::shared_ptr<MultipartUpload> upload;
    std::optional<std::chrono::steady_clock::time_point> ended;
  };

  Result<std::shared_ptr<MultipartUpload>> getLocked(const std::string& bucket, const std::string& object,
                                                     const std::string& upload_id);
  // Ends and removes the uploads that never started and were idle for the
  // idle limit, and the completions kept too long or beyond the bound.
  void expireLocked();
  Result<std::string> newIDLocked() const;

  const std::chrono::milliseconds idle_limit_;
  const int max_pending_;
  env::Clock& clock_;
  std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<MultipartUpload>> pending_;
  std::map<std::string, Completion> completions_;
  std::deque<std::string> completion_order_;  // IDs in completions_, oldest first
};

std::shared_ptr<MultipartUploads> NewMultipartUploads();

// Takes one part request's body into upload: whole into spool when it fits
// (its digests checked at its end), else straight into the object when it
// is next in line, else SlowDown. A part sent again once its number is in
// the object answers the earlier answer when its bytes are the same, and
// InvalidPart when they are not. Fails with the body's own error (nothing
// of it kept when it was spooled) or the stream's. Answers the part's
// record, which ListParts shows too.
Result<s3::PartInfo> TakePart(const Context& ctx, MultipartUpload& upload, Spool& spool, int part_id,
                              s3::HashReader& data);

}  // namespace kuvra::pkg::vemzagw
