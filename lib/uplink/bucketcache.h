// Bucket records kept for a short time, so that the requests of one
// gateway do not read a bucket's record from the satellite again and again.
//
// A record read by Get is answered from memory for the staleness budget (the
// cache's time to live, kDefaultBucketRecordTTL unless configured); a
// bucket deleted or created (Put) through a store that shares the cache is
// dropped at once. What another client changes on the satellite is seen
// once the budget has run out. Failed reads (a bucket not found) are not
// kept: a bucket created elsewhere is seen at once.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "pkg/storage/buckets/store.h"
#include "platform/env/clock.h"

namespace kuvra::lib::uplink {

inline constexpr std::chrono::seconds kDefaultBucketRecordTTL{5};

// The shared table of records. Safe for concurrent use by multiple threads.
class BucketCache {
 public:
  // ttl <= 0 keeps nothing. clock must outlive the cache.
  explicit BucketCache(std::chrono::nanoseconds ttl, const platform::env::Clock& clock = platform::env::RealClock());

  // The record kept for bucket, if it is younger than the time to live.
  std::optional<pkg::storage::buckets::Meta> Get(const std::string& bucket) const;
  void Put(const std::string& bucket, const pkg::storage::buckets::Meta& meta);
  // Drops the bucket's record, and with it whatever was kept beside it.
  void Forget(const std::string& bucket);
  // A number that changes whenever bucket's record is dropped or replaced:
  // what was derived from the record under one generation is stale under
  // another.
  uint64_t Generation(const std::string& bucket) const;

  std::chrono::steady_clock::time_point Now() const { return clock_.Now(); }
  std::chrono::nanoseconds TTL() const { return ttl_; }

 private:
  struct Entry {
    pkg::storage::buckets::Meta meta;
    std::chrono::steady_clock::time_point at;
    uint64_t generation = 0;
  };
  const std::chrono::nanoseconds ttl_;
  const platform::env::Clock& clock_;
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
  uint64_t next_generation_ = 1;
};

// A bucket store over inner that answers Get from the cache, drops the
// record on Delete and Put (whether they succeed or not), and keeps the
// object store of a bucket for as long as the bucket's record stays in the
// cache. List goes to inner every time. Safe for concurrent use.
class CachingBucketStore final : public pkg::storage::buckets::Store {
 public:
  CachingBucketStore(std::shared_ptr<pkg::storage::buckets::Store> inner, std::shared_ptr<BucketCache> cache);

  kuvra::Error Delete(const Context& ctx, const std::string& bucket) override;
  Result<pkg::storage::buckets::Meta> Get(const Context& ctx, const std::string& bucket) override;
  Result<std::shared_ptr<pkg::storage::objects::Store>> GetObjectStore(const Context& ctx,
                                                                       const std::string& bucket) override;
  Result<pkg::storage::buckets::ListResult> List(const Context& ctx, const std::string& start_after,
                                                 const std::string& end_before, int64_t limit) override;
  Result<pkg::storage::buckets::Meta> Put(const Context& ctx, const std::string& bucket,
                                          const pkg::storage::buckets::Meta& meta) override;

 private:
  struct ObjectStoreEntry {
    uint64_t generation = 0;
    std::shared_ptr<pkg::storage::objects::Store> store;
  };
  const std::shared_ptr<pkg::storage::buckets::Store> inner_;
  const std::shared_ptr<BucketCache> cache_;
  std::mutex mu_;
  std::map<std::string, ObjectStoreEntry, std::less<>> object_stores_;
};

}  // namespace kuvra::lib::uplink
