/*
 * Creates, reads, deletes and lists buckets on top of the bucket store. DB forwards each bucket
 * call to Project, which rejects an empty name or a bad direction before it touches the store,
 * fills in defaults for new buckets, and turns stored records back into Bucket values. Listings
 * translate a cursor and a direction into two exclusive key bounds. Store errors are passed up as
 * they are, so callers can still test their class.
 */
#include "pkg/metainfo/kvmetainfo/internal.h"

namespace kuvra::pkg::metainfo::kvmetainfo {

// Defined outside the unnamed namespace because internal.h declares it extern for other users.
metrics::Scope& mon = metrics::Package("pkg/metainfo/kvmetainfo");

namespace {

// Gives the smallest key greater than cursor: nothing sorts between "abc" and "abc\0", so an
// exclusive end there still lets "abc" in.
std::string KeyAfter(const std::string& cursor) { return cursor + '\0'; }

// Gives a key just below cursor, which must not be empty, since back() is read at once.
std::string KeyBefore(const std::string& cursor) {
  std::string out = cursor;
  // A trailing zero byte has an exact predecessor, the same key without it: "a\0" becomes "a".
  if (out.back() == '\0') {
    out.pop_back();
    return out;
  }
  // Otherwise the last byte drops by one and a run of high bytes follows: "abc" becomes "abb" plus
  // eight 0x7f. Without the run, a listing from "abc" would also return keys such as "abba".
  out.back() = static_cast<char>(static_cast<uint8_t>(out.back()) - 1);
  out.append(8, '\x7f');
  return out;
}

Bucket BucketFromMeta(const std::string& name, const storage::buckets::Meta& m) {
  Bucket b;
  b.name = name;
  b.created = m.created;
  b.path_cipher = m.path_encryption_type;
  b.segments_size = m.segments_size;
  b.redundancy_scheme = m.redundancy_scheme;
  b.encryption_parameters = {ToCipherSuite(m.encryption_scheme.cipher), m.encryption_scheme.block_size};
  return b;
}

}  // namespace

// Before and After use the cursor as it stands, so the cursor itself is left out. Backward and
// Forward move it one step outward so that the exclusive bound lets it in.
Result<std::pair<std::string, std::string>> ListingKeys(const std::string& cursor, ListDirection direction) {
  std::string start_after, end_before;
  switch (direction) {
    case ListDirection::Before:
      end_before = cursor;
      break;
    case ListDirection::Backward:
      end_before = KeyAfter(cursor);
      break;
    case ListDirection::Forward:
      // An empty cursor keeps start_after empty, which starts from the first key and avoids
      // calling KeyBefore on an empty string.
      if (!cursor.empty()) start_after = KeyBefore(cursor);
      break;
    case ListDirection::After:
      start_after = cursor;
      break;
    default:
      return kKvMetainfoError.Newf("invalid direction {}", static_cast<int>(direction));
  }
  // Going backward from an empty cursor means starting at the high end. The bound set above would
  // not do: Backward has made it a single zero byte, below which no non-empty name sorts.
  if (cursor.empty() && (direction == ListDirection::Before || direction == ListDirection::Backward)) {
    end_before = std::string(7, '\x7f');
  }
  return std::make_pair(std::move(start_after), std::move(end_before));
}

std::shared_ptr<Project> NewProject(std::shared_ptr<storage::buckets::Store> buckets, int32_t encrypted_block_size,
                                    eestream::RedundancyStrategy redundancy, int64_t segments_size) {
  return std::make_shared<Project>(std::move(buckets), encrypted_block_size, std::move(redundancy), segments_size);
}

Result<Bucket> Project::CreateBucket(const Context& ctx, const std::string& bucket, Bucket* info) {
  // The lambda's ctx hides the outer one, so the store call runs under the context that Trace
  // hands in.
  return mon.Trace("CreateBucket", ctx, [&](const Context& ctx) -> Result<Bucket> {
    if (bucket.empty()) return ErrNoBucket.New();
    Bucket fresh;
    fresh.path_cipher = Cipher::AESGCM;
    // With info given, b is the caller's own record, so the defaults below are written into it
    // even if Put then fails. Its path_cipher is kept as given; only a fresh record gets AESGCM.
    Bucket& b = info ? *info : fresh;
    auto& ep = b.encryption_parameters;
    auto& rs = b.redundancy_scheme;
    if (ep.cipher_suite == CipherSuite::EncUnspecified) ep.cipher_suite = CipherSuite::EncAESGCM;
    if (ep.block_size == 0) ep.block_size = encrypted_block_size_;
    if (rs.algorithm == RedundancyAlgorithm::InvalidRedundancyAlgorithm) rs.algorithm = RedundancyAlgorithm::ReedSolomon;
    // Each zero field is filled on its own: a caller who sets only required_shares to 5 keeps the
    // 5 and takes the other counts from redundancy_.
    if (rs.required_shares == 0) rs.required_shares = static_cast<int16_t>(redundancy_.RequiredCount());
    if (rs.repair_shares == 0) rs.repair_shares = static_cast<int16_t>(redundancy_.RepairThreshold());
    if (rs.optimal_shares == 0) rs.optimal_shares = static_cast<int16_t>(redundancy_.OptimalThreshold());
    if (rs.total_shares == 0) rs.total_shares = static_cast<int16_t>(redundancy_.TotalCount());
    if (rs.share_size == 0) rs.share_size = static_cast<int32_t>(redundancy_.ErasureShareSize());
    if (b.segments_size == 0) b.segments_size = segments_size_;

    storage::buckets::Meta meta;
    meta.path_encryption_type = b.path_cipher;
    meta.segments_size = b.segments_size;
    meta.redundancy_scheme = rs;
    meta.encryption_scheme = {ToCipher(ep.cipher_suite), ep.block_size};
    auto stored = buckets_->Put(ctx, bucket, meta);
    if (!stored) return stored.error();
    // The result is built from what the store returned, so it carries the creation time, which
    // info does not receive.
    return BucketFromMeta(bucket, *stored);
  });
}

Result<Bucket> Project::GetBucket(const Context& ctx, const std::string& bucket) {
  return mon.Trace("GetBucket", ctx, [&](const Context& ctx) -> Result<Bucket> {
    if (bucket.empty()) return ErrNoBucket.New();
    auto meta = buckets_->Get(ctx, bucket);
    if (!meta) return meta.error();
    return BucketFromMeta(bucket, *meta);
  });
}

kuvra::Error Project::DeleteBucket(const Context& ctx, const std::string& bucket) {
  return mon.Trace("DeleteBucket", ctx, [&](const Context& ctx) -> kuvra::Error {
    if (bucket.empty()) return ErrNoBucket.New();
    return buckets_->Delete(ctx, bucket);
  });
}

Result<BucketList> Project::ListBuckets(const Context& ctx, const BucketListOptions& options) {
  return mon.Trace("ListBuckets", ctx, [&](const Context& ctx) -> Result<BucketList> {
    auto keys = ListingKeys(options.cursor, options.direction);
    if (!keys) return keys.error();
    auto items = buckets_->List(ctx, keys->first, keys->second, options.limit);
    if (!items) return items.error();
    BucketList out;
    out.more = items->more;
    for (const auto& item : items->items) out.items.push_back(BucketFromMeta(item.bucket, item.meta));
    return out;
  });
}

Result<Bucket> DB::CreateBucket(const Context& ctx, const std::string& bucket, const std::optional<Bucket>& info) {
  if (!info) return project_->CreateBucket(ctx, bucket, nullptr);
  // Project fills the record in place, so a copy keeps the caller's const info unchanged.
  Bucket copy = *info;
  return project_->CreateBucket(ctx, bucket, &copy);
}

kuvra::Error DB::DeleteBucket(const Context& ctx, const std::string& bucket) {
  return project_->DeleteBucket(ctx, bucket);
}

Result<Bucket> DB::GetBucket(const Context& ctx, const std::string& bucket) { return project_->GetBucket(ctx, bucket); }

Result<BucketList> DB::ListBuckets(const Context& ctx, const BucketListOptions& options) {
  return project_->ListBuckets(ctx, options);
}

MetainfoLimits DB::Limits() { return MetainfoLimits{1000, 1024, 1048576}; }

std::shared_ptr<DB> New(std::shared_ptr<uplink::metainfo::Client> metainfo,
                        std::shared_ptr<storage::buckets::Store> buckets,
                        std::shared_ptr<storage::streams::Store> streams,
                        std::shared_ptr<storage::segments::Store> segments, std::shared_ptr<const Key> root_key,
                        int32_t encrypted_block_size, eestream::RedundancyStrategy redundancy, int64_t segments_size) {
  return std::make_shared<DB>(NewProject(std::move(buckets), encrypted_block_size, std::move(redundancy), segments_size),
                              std::move(metainfo), std::move(streams), std::move(segments), std::move(root_key));
}

}  // namespace kuvra::pkg::metainfo::kvmetainfo
