// Multipart uploads without storing parts: each pending upload runs one
// object upload in a task of its own, whose data reader (MultipartStream)
// yields the parts' bodies one after the other in part-number order, read
// straight from the part requests while they wait. A part request returns
// once its body has been consumed; completing the upload ends the stream,
// aborting it makes the stream fail so that no object is stored.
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

#include "platform/errs/result.h"
#include "platform/io/io.h"
#include "platform/s3/object_layer.h"
#include "platform/task/task.h"

namespace kuvra::pkg::vemzagw {

namespace s3 = platform::s3;

// One part request's body waiting in (or being read by) a stream.
struct StreamPart {
  int Number = 0;  // arrival number: 0 for the first new part, then 1, 2, ...
  int ID = 0;      // the client's part number
  std::atomic<int64_t> Size{0};
  s3::HashReader* Reader = nullptr;  // guarded by the stream's mutex
  std::string ETag;                  // MD5 of the body, set before Done on success
  // Set once: an empty error when the body has been read to its end,
  // otherwise the failure that ended the part.
  platform::task::OneShot<kuvra::Error> Done;
};

// How long the upload task waits for the next part number while no part is
// being read before it gives the upload up: a client that sent later parts
// and went away must not hold their requests and the task for ever.
inline constexpr std::chrono::milliseconds kPartIdleLimit = std::chrono::minutes(5);

// The data reader of one multipart upload's object upload.
class MultipartStream final : public io::Reader {
 public:
  explicit MultipartStream(std::chrono::milliseconds idle_limit = kPartIdleLimit) : idleLimit_(idle_limit) {}

  // Queues a part body. Fails with "part %d already uploaded, next part ID
  // is %d" for a number that was read or is being read (and every number
  // below 1), and with the stream's error once it is closed or finished. A
  // queued part with the same number takes the new reader.
  Result<std::shared_ptr<StreamPart>> AddPart(int part_number, s3::HashReader& reader);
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

 private:
  void abortLocked(const kuvra::Error& err);

  const std::chrono::milliseconds idleLimit_;
  mutable std::mutex mu_;
  std::condition_variable moreParts_;
  kuvra::Error err_;
  bool closed_ = false;
  bool finished_ = false;
  int nextID_ = 1;
  int nextNumber_ = 0;
  std::shared_ptr<StreamPart> currentPart_;
  bool reading_ = false;  // the upload task is inside currentPart_'s Read
  std::vector<std::shared_ptr<StreamPart>> parts_;
  std::set<int> delivered_;
};

std::shared_ptr<MultipartStream> NewMultipartStream(std::chrono::milliseconds idle_limit = kPartIdleLimit);

struct MultipartUploadResult {
  kuvra::Error Error;
  s3::ObjectInfo Info;
};

// One pending upload.
class MultipartUpload {
 public:
  MultipartUpload(std::string id, std::string bucket, std::string object, s3::Metadata metadata,
                  std::chrono::milliseconds idle_limit = kPartIdleLimit);

  const std::string ID;
  const std::string Bucket;
  const std::string Object;
  const s3::Metadata Metadata;  // the registry's own copy (the task has another)
  platform::task::OneShot<MultipartUploadResult> Done;
  const std::shared_ptr<MultipartStream> Stream;

  void addCompletedPart(s3::PartInfo part);
  // The completed parts, one per part number (the latest request wins).
  std::vector<s3::PartInfo> getCompletedParts() const;
  void fail(kuvra::Error err);
  void complete(s3::ObjectInfo info);

  // The upload task starts with the first part (or at completion), so that
  // an upload that never gets a part does not replace the object at its
  // path. setStarter gives the task; start runs it once; preventStart
  // answers true when the task never ran and never will.
  void setStarter(std::function<void()> starter);
  void start();
  bool preventStart();

  // The upload this one replaced at the same location, when that one's task
  // may still be winding down: the task waits for it before it stores
  // anything, so that the old upload's clean-up cannot remove what the new
  // one writes under the same path. Taken once.
  std::shared_ptr<MultipartUpload> takePredecessor();
  void setPredecessor(std::shared_ptr<MultipartUpload> p);

 private:
  mutable std::mutex mu_;
  std::vector<s3::PartInfo> completed_;
  std::function<void()> starter_;
  bool started_ = false;
  std::shared_ptr<MultipartUpload> predecessor_;
};

// The registry of pending uploads.
class MultipartUploads {
 public:
  explicit MultipartUploads(std::chrono::milliseconds idle_limit = kPartIdleLimit) : idleLimit_(idle_limit) {}

  // Aborts every pending upload to the same bucket and object ("aborted by
  // another upload to the same location") and registers a new one with the
  // next ID ("Upload1", "Upload2", ...).
  std::shared_ptr<MultipartUpload> Create(const std::string& bucket, const std::string& object,
                                          s3::Metadata metadata);
  // Fails with "pending upload %q missing" or "pending upload %q
  // bucket/object name mismatch" (S3 NoSuchUpload).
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

 private:
  Result<std::shared_ptr<MultipartUpload>> getLocked(const std::string& bucket, const std::string& object,
                                                     const std::string& upload_id);

  const std::chrono::milliseconds idleLimit_;
  std::shared_mutex mu_;
  int64_t lastID_ = 0;
  std::map<std::string, std::shared_ptr<MultipartUpload>> pending_;
};

std::shared_ptr<MultipartUploads> NewMultipartUploads();

}  // namespace kuvra::pkg::vemzagw
