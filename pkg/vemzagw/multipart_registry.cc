/*
 * Tracks multipart uploads from creation until they end, by abort, expiry or completion. An upload
 * sits in pending_ from Create on; Complete moves it to completions_, where a repeated request
 * finds its result, and the other exits just drop it. The one-way flag started_ decides whether
 * the upload's task or the caller that prevented it delivers the outcome. There is no timer:
 * expiry runs inside the registry calls that use ExpireLocked. Registry methods take an upload's
 * mu_ while holding the registry's lock, so upload code must not call the registry with mu_ held.
 */
#include "pkg/vemzagw/multipart_registry.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>

#include "pkg/vemzagw/convert.h"
#include "pkg/vemzagw/gateway.h"
#include "platform/strings/strings.h"

namespace kuvra::pkg::vemzagw {

namespace {

kuvra::Error Missing(const std::string& id) {
  return CodedError(fmt::format("pending upload \"{}\" missing", id), "NoSuchUpload", 404);
}

// The client sees the same code and status as for an unknown ID; just the message tells the two
// apart.
kuvra::Error Mismatch(const std::string& id) {
  return CodedError(fmt::format("pending upload \"{}\" bucket/object name mismatch", id), "NoSuchUpload", 404);
}

}  // namespace

MultipartUpload::MultipartUpload(std::string id, std::string bucket, std::string object, s3::Metadata metadata,
                                 std::chrono::milliseconds idle_limit, env::Clock& clock)
    : id(std::move(id)),
      bucket(std::move(bucket)),
      object(std::move(object)),
      metadata(std::move(metadata)),
      stream(NewMultipartStream(idle_limit, clock)) {}

// Parts keep the order in which their numbers were first recorded, not number order: recording 2,
// 1, 2 leaves the new 2 before 1. ListObjectParts therefore sorts its copy.
void MultipartUpload::AddCompletedPart(s3::PartInfo part) {
  std::lock_guard lock(mu_);
  for (auto& p : completed_) {
    if (p.part_number == part.part_number) {
      p = std::move(part);
      return;
    }
  }
  completed_.push_back(std::move(part));
}

std::vector<s3::PartInfo> MultipartUpload::CompletedParts() const {
  std::lock_guard lock(mu_);
  return completed_;
}

// Both outcomes go through done. An empty error marks success, so readers test error before they
// use info.
void MultipartUpload::fail(kuvra::Error err) { done.Set({std::move(err), {}}); }
void MultipartUpload::complete(s3::ObjectInfo info) { done.Set({kuvra::Error(), std::move(info)}); }

// Has to come before the first start: once started_ is set, a starter given later is never run.
void MultipartUpload::SetStarter(std::function<void()> starter) {
  std::lock_guard lock(mu_);
  starter_ = std::move(starter);
}

// An empty error does not prove that the task runs: it is also the answer after PreventStart. When
// lock fails, started_ is still false and the starter still in place, which is what lets a later
// start try again.
kuvra::Error MultipartUpload::start(const std::function<Result<KeyLock>()>& lock) {
  std::lock_guard starting(start_mu_);
  if (started()) return {};
  KeyLock key;
  if (lock) {
    // Taken without mu_, so that PreventStart and the part list stay usable while this waits for
    // the key. That is why started_ is checked a second time below.
    auto taken = lock();
    if (!taken) return taken.error();
    key = std::move(*taken);
  }
  std::function<void()> run;
  {
    std::lock_guard guard(mu_);
    if (started_) return {};  // prevented meanwhile: the key goes back
    started_ = true;
    key_ = std::move(key);
    run = std::move(starter_);
  }
  // Runs outside mu_ because the starter may end the upload at once when its task cannot be
  // spawned, and that calls ReleaseKey, which locks mu_. It also calls RemoveByID then, so start
  // must not be called under the registry's lock.
  if (run) run();
  return {};
}

bool MultipartUpload::started() const {
  std::lock_guard lock(mu_);
  return started_;
}

void MultipartUpload::ReleaseKey() {
  // Declared outside the block so that the key is given back after mu_ is unlocked. Without a held
  // key this does nothing.
  KeyLock key;
  {
    std::lock_guard lock(mu_);
    key = std::move(key_);
  }
}

std::shared_ptr<MultipartUpload> MultipartUpload::TakePredecessor() {
  std::lock_guard lock(mu_);
  // The move leaves predecessor_ null, so a second call gets null and finished uploads do not keep
  // a chain of older ones alive.
  return std::move(predecessor_);
}

void MultipartUpload::SetPredecessor(std::shared_ptr<MultipartUpload> p) {
  std::lock_guard lock(mu_);
  predecessor_ = std::move(p);
}

// True goes to one caller at most, since it sets started_ as a real start does. That caller must
// call fail itself if anyone may wait on done, because no task will.
bool MultipartUpload::PreventStart() {
  std::lock_guard lock(mu_);
  if (started_) return false;
  started_ = true;
  // The starter holds a shared_ptr to its own upload; dropping it breaks that cycle, which would
  // otherwise keep the upload alive.
  starter_ = nullptr;
  return true;
}

std::shared_ptr<MultipartUploads> NewMultipartUploads() { return std::make_shared<MultipartUploads>(); }

MultipartUploads::MultipartUploads(std::chrono::milliseconds idle_limit, int max_pending, env::Clock& clock)
    : idle_limit_(idle_limit), max_pending_(max_pending), clock_(clock) {}

void MultipartUploads::ExpireLocked() {
  for (auto it = pending_.begin(); it != pending_.end();) {
    auto& upload = it->second;
    // Idle must be tested first: PreventStart has a lasting effect and would disable an active
    // upload. A started upload fails the second test and stays until its task removes it.
    if (upload->stream->Idle() && upload->PreventStart()) {
      kuvra::Error err = kGatewayError.Newf("pending upload \"{}\" expired: no part within {}s", upload->id,
                                            idle_limit_.count() / 1000.0);
      upload->stream->Abort(err);  // removes its spooled parts
      upload->fail(err);
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  // Completions go oldest first once they are past their time, or beyond
  // the bound; one still running is kept (it has a waiting request).
  const auto now = clock_.Now();
  for (auto it = completion_order_.begin(); it != completion_order_.end();) {
    auto c = completions_.find(*it);
    if (c == completions_.end()) {
      it = completion_order_.erase(it);
      continue;
    }
    const bool ended = c->second.ended.has_value();
    // The size is read anew after each erase, so eviction stops at the bound. With two entries too
    // many and the oldest still running, that one is skipped and the next two ended ones go.
    if (ended && (completions_.size() > kCompletionsKept || now - *c->second.ended >= kCompletionKeepTime)) {
      completions_.erase(c);
      it = completion_order_.erase(it);
    } else {
      ++it;
    }
  }
}

Result<std::string> MultipartUploads::NewIDLocked() const {
  for (;;) {
    uint8_t raw[16];
    if (RAND_bytes(raw, sizeof raw) != 1) return kGatewayError.New("no random upload ID: the random source failed");
    std::string id = platform::strings::HexEncode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
    // Checked against both maps because a Complete looks its ID up in pending_ first and then in
    // completions_.
    if (!pending_.count(id) && !completions_.count(id)) return id;
  }
}

size_t MultipartUploads::Pending() {
  std::unique_lock lock(mu_);
  ExpireLocked();
  return pending_.size();
}

Result<std::shared_ptr<MultipartUpload>> MultipartUploads::Create(const std::string& bucket,
                                                                  const std::string& object, s3::Metadata metadata) {
  std::unique_lock lock(mu_);
  ExpireLocked();
  // Uploads about to be replaced do not count against the cap. With a cap of 10 and 10 pending,
  // one of them at this location, 10 - 1 = 9 is below 10 and the new upload is taken; with none
  // there it is refused. Nothing is aborted until the cap and the ID have passed, so a failed
  // Create leaves the old upload intact.
  size_t replacing = 0;
  for (const auto& [id, upload] : pending_) {
    if (upload->bucket == bucket && upload->object == object) replacing++;
  }
  if (static_cast<int64_t>(pending_.size() - replacing) >= max_pending_) {
    return SlowDown(fmt::format("{} multipart uploads are pending, the most this gateway takes", pending_.size()));
  }
  KUVRA_ASSIGN_OR_RETURN(std::string id, NewIDLocked());
  std::shared_ptr<MultipartUpload> predecessor;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second->bucket == bucket && it->second->object == object) {
      auto replaced = it->second;
      replaced->stream->Abort(kGatewayError.New("aborted by another upload to the same location"));
      if (replaced->PreventStart()) {
        // Its task never starts when it had no part yet; nobody waits for
        // it, but whatever it was to wait for, the new one waits for.
        replaced->fail(kGatewayError.New("aborted by another upload to the same location"));
        // Example: A has started, B replaces it but gets no part, then C replaces B. C inherits A
        // from B and so still waits for A's task.
        predecessor = replaced->TakePredecessor();
      } else {
        predecessor = replaced;
      }
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  auto upload =
      std::make_shared<MultipartUpload>(std::move(id), bucket, object, std::move(metadata), idle_limit_, clock_);
  upload->SetPredecessor(std::move(predecessor));
  pending_[upload->id] = upload;
  return upload;
}

Result<std::shared_ptr<MultipartUpload>> MultipartUploads::GetLocked(const std::string& bucket,
                                                                     const std::string& object,
                                                                     const std::string& upload_id) {
  // Expiry comes before the lookup, so a late request cannot revive an upload that is already past
  // its limit. The touch follows the name check, so a mismatched request does not extend the
  // upload's life.
  ExpireLocked();
  auto it = pending_.find(upload_id);
  if (it == pending_.end()) return Missing(upload_id);
  if (it->second->bucket != bucket || it->second->object != object) return Mismatch(upload_id);
  it->second->touch();
  return it->second;
}

Result<std::shared_ptr<MultipartUpload>> MultipartUploads::Get(const std::string& bucket, const std::string& object,
                                                               const std::string& upload_id) {
  std::unique_lock lock(mu_);
  return GetLocked(bucket, object, upload_id);
}

Result<std::pair<std::shared_ptr<MultipartUpload>, MultipartStream::Receiving>> MultipartUploads::ReceivePart(
    const std::string& bucket, const std::string& object, const std::string& upload_id) {
  std::unique_lock lock(mu_);
  KUVRA_ASSIGN_OR_RETURN(std::shared_ptr<MultipartUpload> upload, GetLocked(bucket, object, upload_id));
  // Still under the lock that found the upload, so it cannot be expired or claimed between the
  // lookup and the guard.
  auto receiving = upload->stream->Receive();
  return std::pair{std::move(upload), std::move(receiving)};
}

Result<std::shared_ptr<MultipartUpload>> MultipartUploads::Remove(const std::string& bucket,
                                                                  const std::string& object,
                                                                  const std::string& upload_id) {
  std::unique_lock lock(mu_);
  auto upload = GetLocked(bucket, object, upload_id);
  // Remove and Complete both erase under the exclusive lock, so of a racing abort and completion
  // one gets the upload and the other NoSuchUpload.
  if (upload) pending_.erase(upload_id);
  return upload;
}

// Called by the upload's task as it ends. The entry may have left pending_ long before, in which
// case this does nothing; a kept completion is not touched.
void MultipartUploads::RemoveByID(const std::string& upload_id) {
  std::unique_lock lock(mu_);
  pending_.erase(upload_id);
}

Result<std::shared_ptr<MultipartUpload>> MultipartUploads::Complete(const std::string& bucket,
                                                                    const std::string& object,
                                                                    const std::string& upload_id,
                                                                    const std::vector<s3::CompletePart>& parts) {
  std::unique_lock lock(mu_);
  KUVRA_ASSIGN_OR_RETURN(std::shared_ptr<MultipartUpload> upload, GetLocked(bucket, object, upload_id));
  pending_.erase(upload_id);
  // With ended unset the entry cannot be evicted, however long the upload takes, until
  // CompletionEnded stamps it.
  completions_[upload_id] = Completion{bucket, object, parts, upload, std::nullopt};
  completion_order_.push_back(upload_id);
  return upload;
}

Result<std::shared_ptr<MultipartUpload>> MultipartUploads::Completed(const std::string& bucket,
                                                                     const std::string& object,
                                                                     const std::string& upload_id,
                                                                     const std::vector<s3::CompletePart>& parts) {
  std::unique_lock lock(mu_);
  ExpireLocked();
  auto it = completions_.find(upload_id);
  if (it == completions_.end()) return Missing(upload_id);
  const Completion& c = it->second;
  if (c.bucket != bucket || c.object != object) return Mismatch(upload_id);
  auto same = [](const s3::CompletePart& a, const s3::CompletePart& b) {
    return a.part_number == b.part_number && a.etag == b.etag;
  };
  // The four-iterator form also compares lengths, and order counts: parts 1, 2 do not match 2, 1,
  // nor 1 alone.
  if (!std::equal(c.parts.begin(), c.parts.end(), parts.begin(), parts.end(), same)) {
    return CodedError(fmt::format("upload \"{}\" was completed with another part list", upload_id), "NoSuchUpload",
                 404);
  }
  // May still be running: the caller waits on done after the registry's lock is released.
  return c.upload;
}

void MultipartUploads::CompletionEnded(const std::string& upload_id) {
  std::unique_lock lock(mu_);
  auto it = completions_.find(upload_id);
  // The first stamp stays, so a repeated call does not extend the keeping time. The expiry that
  // follows may drop this very entry when the registry is over its bound, so the caller takes its
  // result beforehand.
  if (it != completions_.end() && !it->second.ended) it->second.ended = clock_.Now();
  ExpireLocked();
}

bool MultipartUploads::ClaimBucket(const std::string& bucket) {
  std::unique_lock lock(mu_);
  ExpireLocked();
  // Both checks finish before anything is aborted, so a refusal leaves the bucket's uploads as
  // they were.
  for (const auto& [id, upload] : pending_) {
    if (upload->bucket == bucket && upload->stream->HasParts()) return false;
  }
  // An upload being completed is no longer in pending_, so the loop above cannot see it.
  for (const auto& [id, c] : completions_) {
    if (c.bucket == bucket && !c.upload->done.IsSet()) return false;
  }
  kuvra::Error err = kGatewayError.Newf("aborted: bucket \"{}\" is deleted", bucket);
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second->bucket != bucket) {
      ++it;
      continue;
    }
    // No part was received: a task that started waits for its first part
    // and ends with the abort, storing nothing.
    it->second->stream->Abort(err);
    // A task that did start reports its own end through done, so fail is left to it.
    if (it->second->PreventStart()) it->second->fail(err);
    it = pending_.erase(it);
  }
  return true;
}

std::vector<std::shared_ptr<MultipartUpload>> MultipartUploads::AbortAll(const kuvra::Error& err) {
  std::map<std::string, std::shared_ptr<MultipartUpload>> taken;
  {
    std::unique_lock lock(mu_);
    // Emptying the map in one step lets the aborts run without the registry's lock, which ending
    // tasks need for RemoveByID. Uploads already in completions_ are neither aborted nor returned.
    taken.swap(pending_);
  }
  std::vector<std::shared_ptr<MultipartUpload>> running;
  for (auto& [id, upload] : taken) {
    upload->stream->Abort(err);
    if (upload->PreventStart()) {
      upload->fail(err);
    } else {
      running.push_back(upload);
    }
  }
  return running;
}

}  // namespace kuvra::pkg::vemzagw
