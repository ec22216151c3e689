/*
 * Serialises writers per key with a queue of tickets, and counts writes against deletes per
 * bucket; each table keeps its state in a map behind one mutex. Lock appends a ticket and returns
 * once it stands at the front of the key's queue, and release takes it out and wakes the waiters.
 * Write and Delete change a bucket's entry, and release undoes that change. The guards they return
 * share ownership of their table, so the tables must themselves be made as shared pointers, as the
 * New functions do.
 */
#include "pkg/vemzagw/keylock.h"

#include <fmt/format.h>

#include <algorithm>

#include "pkg/vemzagw/gateway.h"
#include "platform/s3/apierror/apierror.h"

namespace kuvra::pkg::vemzagw {

namespace {

// Bucket names hold no "/", so this names each bucket/key pair once.
std::string KeyName(const std::string& bucket, const std::string& object) { return bucket + "/" + object; }

}  // namespace

kuvra::Error SlowDown(const std::string& text) {
  // Travels as the payload, so apierror::Of still finds the code and status inside the gateway's
  // own error class.
  s3::apierror::ApiError api = s3::apierror::kSlowDown;
  return kGatewayError.Wrap(errs::Error::WithPayload(text, api));
}

KeyLock& KeyLock::operator=(KeyLock&& other) noexcept {
  if (this != &other) {
    // Gives back the key held so far; overwriting it would leave its ticket at the front and block
    // later writers.
    Release();
    owner_ = std::move(other.owner_);
    key_ = std::move(other.key_);
    ticket_ = other.ticket_;
    other.owner_.reset();
  }
  return *this;
}

void KeyLock::Release() {
  // Makes a second call do nothing, so the destructor may follow an explicit Release.
  if (!owner_) return;
  owner_->release(key_, ticket_);
  owner_.reset();
}

std::shared_ptr<KeyLocks> NewKeyLocks(std::chrono::milliseconds wait, env::Clock& clock) {
  return std::make_shared<KeyLocks>(wait, clock);
}

Result<KeyLock> KeyLocks::Lock(const std::string& bucket, const std::string& object) {
  std::string key = KeyName(bucket, object);
  std::unique_lock lock(mu_);
  auto& entry = keys_[key];
  if (!entry) entry = std::make_unique<Entry>();
  // Stays valid while the wait lets go of the mutex: an entry is erased only when its queue is
  // empty, and this ticket is in it.
  Entry* e = entry.get();
  uint64_t ticket = next_ticket_++;
  e->queue.push_back(ticket);
  bool mine = clock_.WaitFor(Context(), e->turn, lock, wait_, [&] { return e->queue.front() == ticket; });
  if (!mine) {
    e->queue.remove(ticket);
    // The queue's head did not change: the holder is still there.
    return SlowDown(fmt::format("another upload or delete of \"{}\" in bucket \"{}\" is still running", object,
                                bucket));
  }
  return KeyLock(shared_from_this(), std::move(key), ticket);
}

Result<std::vector<KeyLock>> KeyLocks::LockAll(std::vector<std::pair<std::string, std::string>> keys) {
  // Sorting also brings duplicates together, which std::unique needs. Given b/z and b/a, both
  // writers ask for b/a first.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::vector<KeyLock> held;
  for (const auto& [bucket, object] : keys) {
    auto l = Lock(bucket, object);
    if (!l) return l.error();  // the ones taken are released with held
    held.push_back(std::move(*l));
  }
  return held;
}

void KeyLocks::release(const std::string& key, uint64_t ticket) {
  std::lock_guard lock(mu_);
  auto it = keys_.find(key);
  if (it == keys_.end()) return;
  Entry* e = it->second.get();
  e->queue.remove(ticket);
  if (e->queue.empty()) {
    keys_.erase(it);
    return;
  }
  // The waiters share one condition variable, so all must wake to find whose ticket is now in
  // front.
  e->turn.notify_all();
}

size_t KeyLocks::Queued(const std::string& bucket, const std::string& object) const {
  std::lock_guard lock(mu_);
  auto it = keys_.find(KeyName(bucket, object));
  return it == keys_.end() ? 0 : it->second->queue.size();
}

size_t KeyLocks::Busy() const {
  std::lock_guard lock(mu_);
  return keys_.size();
}

BucketUse& BucketUse::operator=(BucketUse&& other) noexcept {
  if (this != &other) {
    Release();
    owner_ = std::move(other.owner_);
    bucket_ = std::move(other.bucket_);
    deleting_ = other.deleting_;
    other.owner_.reset();
  }
  return *this;
}

void BucketUse::Release() {
  if (!owner_) return;
  owner_->release(bucket_, deleting_);
  owner_.reset();
}

std::shared_ptr<BucketWrites> NewBucketWrites() { return std::make_shared<BucketWrites>(); }

BucketUse BucketWrites::Write(const std::string& bucket) {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return !buckets_[bucket].deleting; });
  buckets_[bucket].writes++;
  return BucketUse(shared_from_this(), bucket, false);
}

std::optional<BucketUse> BucketWrites::Delete(const std::string& bucket) {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return !buckets_[bucket].deleting; });
  // Looked up after the wait, because release may have erased the entry meanwhile.
  Entry& e = buckets_[bucket];
  if (e.writes > 0) return std::nullopt;
  e.deleting = true;
  return BucketUse(shared_from_this(), bucket, true);
}

int BucketWrites::Writes(const std::string& bucket) const {
  std::lock_guard lock(mu_);
  auto it = buckets_.find(bucket);
  return it == buckets_.end() ? 0 : it->second.writes;
}

void BucketWrites::release(const std::string& bucket, bool deleting) {
  std::lock_guard lock(mu_);
  auto it = buckets_.find(bucket);
  if (it == buckets_.end()) return;
  if (deleting) it->second.deleting = false;
  else it->second.writes--;
  if (it->second.writes == 0 && !it->second.deleting) buckets_.erase(it);
  // One condition variable serves all buckets; each waiter checks its own again.
  changed_.notify_all();
}

}  // namespace kuvra::pkg::vemzagw
