// One writer per object key in this gateway: PUT, copy, multipart upload
// and DELETE of one bucket/key take the key's lock for as long as they
// write, so that two writers never interleave their segments under one path
// (the stream store replaces an object by deleting it, then writing the new
// one). Writers are served in arrival order, so the last one to arrive is
// the last to write: last writer wins.
//
// A writer waits behind the holder for a bounded time, then gives up with
// S3's 503 SlowDown (clients retry it with back-off).
//
// Thread safety: safe for concurrent use by multiple threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/env/clock.h"
#include "platform/errs/result.h"

namespace kuvra::pkg::vemzagw {

class KeyLocks;

// A held key. Releases it when dropped (or on Release); movable, not
// copyable. An empty KeyLock holds nothing.
class KeyLock {
 public:
  KeyLock() = default;
  KeyLock(KeyLock&& other) noexcept { *this = std::move(other); }
  KeyLock& operator=(KeyLock&& other) noexcept;
  KeyLock(const KeyLock&) = delete;
  KeyLock& operator=(const KeyLock&) = delete;
  ~KeyLock() { Release(); }

  void Release();
  bool Held() const { return owner_ != nullptr; }

 private:
  friend class KeyLocks;
  KeyLock(std::shared_ptr<KeyLocks> owner, std::string key, uint64_t ticket)
      : owner_(std::move(owner)), key_(std::move(key)), ticket_(ticket) {}

  std::shared_ptr<KeyLocks> owner_;
  std::string key_;
  uint64_t ticket_ = 0;
};

class KeyLocks : public std::enable_shared_from_this<KeyLocks> {
 public:
  // wait: how long Lock waits behind other writers of a key, on clock,
  // which must outlive the locks.
  explicit KeyLocks(std::chrono::milliseconds wait, env::Clock& clock = env::RealClock())
      : wait_(wait), clock_(clock) {}

  // Takes the key bucket/object, waiting behind earlier writers in arrival
  // order. Fails with SlowDown (503) when the key is still held by another
  // writer after the bound; then nothing is held.
  Result<KeyLock> Lock(const std::string& bucket, const std::string& object);
  // Takes several keys (duplicates once) in one fixed order, so that two
  // writers taking the same keys never wait for each other crosswise. All
  // or none: on failure none is held.
  Result<std::vector<KeyLock>> LockAll(std::vector<std::pair<std::string, std::string>> keys);

  // The number of keys held or waited for.
  size_t Busy() const;
  // The writers holding or waiting for bucket/object.
  size_t Queued(const std::string& bucket, const std::string& object) const;

 private:
  friend class KeyLock;
  struct Entry {
    std::list<uint64_t> queue;  // the holder first, then the waiters
    std::condition_variable turn;
  };
  void release(const std::string& key, uint64_t ticket);

  const std::chrono::milliseconds wait_;
  env::Clock& clock_;
  mutable std::mutex mu_;
  uint64_t next_ticket_ = 0;
  std::map<std::string, std::unique_ptr<Entry>> keys_;
};

std::shared_ptr<KeyLocks> NewKeyLocks(std::chrono::milliseconds wait, env::Clock& clock = env::RealClock());

class BucketWrites;

// A write into a bucket, or a delete of it, under way; ends when dropped
// (or on Release). Movable, not copyable; an empty one holds nothing.
class BucketUse {
 public:
  BucketUse() = default;
  BucketUse(BucketUse&& other) noexcept { *this = std::move(other); }
  BucketUse& operator=(BucketUse&& other) noexcept;
  BucketUse(const BucketUse&) = delete;
  BucketUse& operator=(const BucketUse&) = delete;
  ~BucketUse() { Release(); }

  void Release();
  bool Held() const { return owner_ != nullptr; }

 private:
  friend class BucketWrites;
  BucketUse(std::shared_ptr<BucketWrites> owner, std::string bucket, bool deleting)
      : owner_(std::move(owner)), bucket_(std::move(bucket)), deleting_(deleting) {}

  std::shared_ptr<BucketWrites> owner_;
  std::string bucket_;
  bool deleting_ = false;
};

// The writes under way in each bucket of this gateway, so that a bucket is
// not deleted under a PUT or copy whose body is still arriving: a delete is
// refused while writes run, and a write that starts while its bucket is
// being deleted waits until that delete has ended (it then finds the bucket
// gone, or still there when the delete failed). Deletes of one bucket run
// one at a time. Waits last as long as a delete's satellite calls.
//
// Thread safety: safe for concurrent use by multiple threads.
class BucketWrites : public std::enable_shared_from_this<BucketWrites> {
 public:
  // A write into bucket; waits while a delete of it runs.
  BucketUse Write(const std::string& bucket);
  // A delete of bucket, once no other delete of it runs; nullopt (nothing
  // held) while writes into it are under way.
  std::optional<BucketUse> Delete(const std::string& bucket);
  // The writes under way in bucket.
  int Writes(const std::string& bucket) const;

 private:
  friend class BucketUse;
  struct Entry {
    int writes = 0;
    bool deleting = false;
  };
  void release(const std::string& bucket, bool deleting);

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, Entry> buckets_;
};

std::shared_ptr<BucketWrites> NewBucketWrites();

// S3's 503 SlowDown with text, of class "Kuvra Gateway error".
kuvra::Error SlowDown(const std::string& text);

}  // namespace kuvra::pkg::vemzagw
