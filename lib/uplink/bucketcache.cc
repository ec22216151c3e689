/*
 * Keeps bucket records in memory for a limited time and places that cache in front of another
 * bucket store. BucketCache stamps each record with its time and a generation number;
 * CachingBucketStore compares generations to learn whether a kept object store still belongs to
 * the current record. Each class guards its own map with its own mutex, and neither mutex is held
 * while the inner store is called.
 */
#include "lib/uplink/bucketcache.h"

namespace kuvra::lib::uplink {

namespace buckets = pkg::storage::buckets;

BucketCache::BucketCache(std::chrono::nanoseconds ttl, const platform::env::Clock& clock) : ttl_(ttl), clock_(clock) {}

std::optional<buckets::Meta> BucketCache::Get(const std::string& bucket) const {
  if (ttl_ <= std::chrono::nanoseconds::zero()) return std::nullopt;
  const auto now = clock_.Now();
  std::lock_guard g(mu_);
  auto it = entries_.find(bucket);
  // A record exactly ttl_ old has expired: with 5 s it is served at 4.999 s but not at 5 s. An
  // expired entry stays in the map until Put replaces it or Forget erases it.
  if (it == entries_.end() || now - it->second.at >= ttl_) return std::nullopt;
  return it->second.meta;
}

void BucketCache::Put(const std::string& bucket, const buckets::Meta& meta) {
  if (ttl_ <= std::chrono::nanoseconds::zero()) return;
  const auto now = clock_.Now();
  std::lock_guard g(mu_);
  // One counter serves all buckets and starts at 1, so a record dropped and put back gets a new
  // number, and 0 stays free to mean that nothing is kept.
  entries_[bucket] = Entry{meta, now, next_generation_++};
}

void BucketCache::Forget(const std::string& bucket) {
  std::lock_guard g(mu_);
  entries_.erase(bucket);
}

uint64_t BucketCache::Generation(const std::string& bucket) const {
  const auto now = clock_.Now();
  std::lock_guard g(mu_);
  auto it = entries_.find(bucket);
  // Uses the same age test as Get, so what was derived from a record expires together with it.
  if (it == entries_.end() || now - it->second.at >= ttl_) return 0;
  return it->second.generation;
}

CachingBucketStore::CachingBucketStore(std::shared_ptr<buckets::Store> inner, std::shared_ptr<BucketCache> cache)
    : inner_(std::move(inner)), cache_(std::move(cache)) {}

kuvra::Error CachingBucketStore::Delete(const Context& ctx, const std::string& bucket) {
  cache_->Forget(bucket);
  kuvra::Error err = inner_->Delete(ctx, bucket);
  cache_->Forget(bucket);  // a read that raced with the delete may have put it back
  return err;
}

Result<buckets::Meta> CachingBucketStore::Get(const Context& ctx, const std::string& bucket) {
  if (auto kept = cache_->Get(bucket)) return *kept;
  // An error returns here, before Put, so failures are not kept.
  KUVRA_ASSIGN_OR_RETURN(buckets::Meta meta, inner_->Get(ctx, bucket));
  cache_->Put(bucket, meta);
  return meta;
}

Result<std::shared_ptr<pkg::storage::objects::Store>> CachingBucketStore::GetObjectStore(const Context& ctx,
                                                                                         const std::string& bucket) {
  if (const uint64_t gen = cache_->Generation(bucket); gen != 0) {
    std::lock_guard g(mu_);
    if (auto it = object_stores_.find(bucket); it != object_stores_.end() && it->second.generation == gen) {
      return it->second.store;
    }
  }
  // The inner store reads the record for the object store; read it here
  // instead, through the cache, when it is not kept.
  if (!cache_->Get(bucket)) {
    KUVRA_ASSIGN_OR_RETURN(buckets::Meta meta, inner_->Get(ctx, bucket));
    cache_->Put(bucket, meta);
  }
  // Taken before the object store is made: if the record is replaced meanwhile, the entry below
  // carries the old number and no later lookup matches it.
  const uint64_t gen = cache_->Generation(bucket);
  KUVRA_ASSIGN_OR_RETURN(auto store, inner_->GetObjectStore(ctx, bucket));
  if (gen != 0) {
    std::lock_guard g(mu_);
    object_stores_[bucket] = ObjectStoreEntry{gen, store};
  }
  return store;
}

Result<buckets::ListResult> CachingBucketStore::List(const Context& ctx, const std::string& start_after,
                                                     const std::string& end_before, int64_t limit) {
  return inner_->List(ctx, start_after, end_before, limit);
}

Result<buckets::Meta> CachingBucketStore::Put(const Context& ctx, const std::string& bucket,
                                              const buckets::Meta& meta) {
  cache_->Forget(bucket);
  auto stored = inner_->Put(ctx, bucket, meta);
  cache_->Forget(bucket);
  return stored;
}

}  // namespace kuvra::lib::uplink
