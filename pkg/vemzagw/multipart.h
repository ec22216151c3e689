// Multipart uploads without storing parts: each pending upload runs one
// object upload in a task of its own, whose data reader (MultipartStream)
// yields the parts' bodies one after the other in part-number order. The
// part that is next in line is read straight from its request, which returns
// once its body has been consumed; a part that arrives while a lower one is
// still missing or being read is spooled to a file (spool.h) and answered at
// once. Completing the upload ends the stream, aborting it makes the stream
// fail so that no object is stored.
//
// The upload task holds the object's key (keylock.h) from the first part
// until it ends, so no other writer of the key runs meanwhile. The registry
// caps the pending uploads and ends those that got no part for the idle
// limit.
//
// Lock order: the registry's lock before a stream's mutex, never the other
// way. All types here are safe for concurrent use by multiple threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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

// How long the upload task waits for the next part number while no part is
// being read before it gives the upload up: a client that sent later parts
// and went away must not hold their requests and the task for ever.
inline constexpr std::chrono::milliseconds kPartIdleLimit = std::chrono::minutes(5);

// The data reader of one multipart upload's object upload.
class MultipartStream final : public io::Reader {
 public:
  // clock: the clock of the idle limit, which must outlive the stream.
  explicit MultipartStream(std::chrono::milliseconds idle_limit = kPartIdleLimit, env::Clock& clock = env::RealClock())
      : idle_limit_(idle_limit), clock_(clock) {}

  // Queues a part body. Fails with "part %d already uploaded, next part ID
  // is %d" for a number that was read or is being read (and every number
  // below 1), and with the stream's error once it is closed or finished. A
  // queued part with the same number takes the new reader.
  Result<std::shared_ptr<StreamPart>> AddPart(int part_number, s3::HashReader& reader);
  // Queues a spooled part body whose MD5 is etag; its Done is set at once.
  // Fails as AddPart does. A queued part with the same number is replaced
  // (a request still waiting with it is released with an error).
  Result<std::shared_ptr<StreamPart>> AddSpooledPart(int part_number, std::unique_ptr<SpoolFile> body,
                                                     std::string etag);
  // Whether a part with this number would wait for lower parts (a lower one
  // is missing, or the one before it is still being read) instead of being
  // read at once. False for numbers AddPart refuses.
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

 private:
  void abortLocked(const kuvra::Error& err);
  // Why a part with this number is not taken; empty when it is.
  kuvra::Error refusedLocked(int part_number) const;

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
  std::set<int> delivered_;
  std::map<int, std::string> delivered_etags_;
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

  // When the upload last saw a request (creation, a part, a listing).
  void touch(std::chrono::steady_clock::time_point now);
  std::chrono::steady_clock::time_point lastActive() const;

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
  std::chrono::steady_clock::time_point last_active_;
  std::shared_ptr<MultipartUpload> predecessor_;
};

// The default cap on pending uploads.
inline constexpr int kMaxPendingUploads = 1000;

// The registry of pending uploads.
class MultipartUploads {
 public:
  // idle_limit: how long an upload may go without a part (an upload that
  // never started is ended by the registry, a started one by its stream);
  // max_pending: how many uploads may be pending at once; clock: the clock of
  // the idle limit, which must outlive the registry.
  explicit MultipartUploads(std::chrono::milliseconds idle_limit = kPartIdleLimit,
                            int max_pending = kMaxPendingUploads,
                            env::Clock& clock = env::RealClock());

  // Aborts every pending upload to the same bucket and object ("aborted by
  // another upload to the same location") and registers a new one with the
  // next ID ("Upload1", "Upload2", ...). Fails with SlowDown (503) when
  // max_pending uploads are pending.
  Result<std::shared_ptr<MultipartUpload>> Create(const std::string& bucket, const std::string& object,
                                                  s3::Metadata metadata);
  // Fails with "pending upload %q missing" or "pending upload %q
  // bucket/object name mismatch" (S3 NoSuchUpload). An upload that never
  // started and was idle for the idle limit is ended on the way and missing.
  Result<std::shared_ptr<MultipartUpload>> Get(const std::string& bucket, const std::string& object,
                                               const std::string& upload_id);
  // Get, then the entry leaves the registry.
  Result<std::shared_ptr<MultipartUpload>> Remove(const std::string& bucket, const std::string& object,
                                                  const std::string& upload_id);
  void RemoveByID(const std::string& upload_id);
  // Takes every pending upload out of the registry and aborts it with err:
  // a started upload task stops storing (nothing is committed), one that
  // never started never will. Answers the uploads whose tasks had started,
  // for the caller to wait on.
  std::vector<std::shared_ptr<MultipartUpload>> AbortAll(const kuvra::Error& err);

  // The number of pending uploads.
  size_t Pending();

 private:
  Result<std::shared_ptr<MultipartUpload>> getLocked(const std::string& bucket, const std::string& object,
                                                     const std::string& upload_id);
  // Ends and removes the uploads that never started and were idle for the
  // idle limit.
  void expireLocked();

  const std::chrono::milliseconds idle_limit_;
  const int max_pending_;
  env::Clock& clock_;
  std::shared_mutex mu_;
  int64_t last_id_ = 0;
  std::map<std::string, std::shared_ptr<MultipartUpload>> pending_;
};

std::shared_ptr<MultipartUploads> NewMultipartUploads();

}  // namespace kuvra::pkg::vemzagw
