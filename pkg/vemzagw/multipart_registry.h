// The pending multipart uploads of this gateway: each upload (its part
// list, its stream, the start of its task and the key it holds) and the
// registry that caps them, ends idle ones and keeps the latest completions,
// so that a repeated Complete gets the first one's answer.
//
// Lock order: the registry's lock before a stream's mutex, never the other
// way. Safe for concurrent use by multiple threads.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "pkg/vemzagw/keylock.h"
#include "pkg/vemzagw/limits.h"
#include "pkg/vemzagw/multipart_stream.h"
#include "platform/env/clock.h"
#include "platform/errs/result.h"
#include "platform/s3/object_layer.h"
#include "platform/task/task.h"

namespace kuvra::pkg::vemzagw {

struct MultipartUploadResult {
  kuvra::Error error;
  s3::ObjectInfo info;
};

// One pending upload.
class MultipartUpload {
 public:
  MultipartUpload(std::string id, std::string bucket, std::string object, s3::Metadata metadata,
                  std::chrono::milliseconds idle_limit = kDefaultMultipartIdle, env::Clock& clock = env::RealClock());

  const std::string id;
  const std::string bucket;
  const std::string object;
  const s3::Metadata metadata;  // the registry's own copy (the task has another)
  platform::task::OneShot<MultipartUploadResult> done;
  const std::shared_ptr<MultipartStream> stream;

  // Also called addCompletedPart and getCompletedParts.
  void AddCompletedPart(s3::PartInfo part);
  // The completed parts, one per part number (the latest request wins).
  std::vector<s3::PartInfo> CompletedParts() const;
  void fail(kuvra::Error err);
  void complete(s3::ObjectInfo info);

  // The upload task starts with the first part (or at completion), so that
  // an upload that never gets a part does not replace the object at its
  // path. SetStarter gives the task; start runs it once, after taking the
  // object's key with lock when given (failing with lock's error, SlowDown,
  // when the key stays busy; a later start tries again); the task gives the
  // key back with ReleaseKey. PreventStart answers true when the task never
  // ran and never will.
  void SetStarter(std::function<void()> starter);
  kuvra::Error start(const std::function<Result<KeyLock>()>& lock = {});
  bool PreventStart();
  void ReleaseKey();
  bool started() const;

  // The upload saw a request (a part, a listing): activity for the idle
  // limit.
  void touch() { stream->Touch(); }

  // The upload this one replaced at the same location, when that one's task
  // may still be winding down: the task waits for it before it stores
  // anything, so that the old upload's clean-up cannot remove what the new
  // one writes under the same path. Taken once.
  std::shared_ptr<MultipartUpload> TakePredecessor();
  void SetPredecessor(std::shared_ptr<MultipartUpload> p);

 private:
  std::mutex start_mu_;  // serialises start: one request takes the key
  mutable std::mutex mu_;
  std::vector<s3::PartInfo> completed_;
  std::function<void()> starter_;
  bool started_ = false;
  KeyLock key_;
  std::shared_ptr<MultipartUpload> predecessor_;
};

// The registry of pending uploads and of the latest completions.
class MultipartUploads {
 public:
  // idle_limit: how long an upload may go without activity (an upload that
  // never started is ended by the registry, a started one by its stream);
  // max_pending: how many uploads may be pending at once; clock: the clock of
  // the idle limit and of the completions kept, which must outlive the
  // registry.
  explicit MultipartUploads(std::chrono::milliseconds idle_limit = kDefaultMultipartIdle,
                            int max_pending = kDefaultMaxPendingUploads,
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

  Result<std::shared_ptr<MultipartUpload>> GetLocked(const std::string& bucket, const std::string& object,
                                                     const std::string& upload_id);
  // Ends and removes the uploads that never started and were idle for the
  // idle limit, and the completions kept too long or beyond the bound.
  void ExpireLocked();
  Result<std::string> NewIDLocked() const;

  const std::chrono::milliseconds idle_limit_;
  const int max_pending_;
  env::Clock& clock_;
  std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<MultipartUpload>> pending_;
  std::map<std::string, Completion> completions_;
  std::deque<std::string> completion_order_;  // IDs in completions_, oldest first
};

std::shared_ptr<MultipartUploads> NewMultipartUploads();

}  // namespace kuvra::pkg::vemzagw
