#include "pkg/metainfo/kvmetainfo/internal.h"

namespace kuvra::pkg::metainfo::kvmetainfo {

metrics::Scope& mon = metrics::Package("pkg/metainfo/kvmetainfo");

namespace {

std::string KeyAfter(const std::string& cursor) { return cursor + '\0'; }

std::string KeyBefore(const std::string& cursor) {
  std::string out = cursor;
  if (out.back() == '\0') {
    out.pop_back();
    return out;
  }
  out.back() = static_cast<char>(static_cast<uint8_t>(out.back()) - 1);
  out.append(8, '\x7f');
  return out;
}

Bucket BucketFromMeta(const std::string& name, const storage::buckets::Meta& m) {
  Bucket b;
  b.Name = name;
  b.Created = m.Created;
  b.PathCipher = m.PathEncryptionType;
  b.SegmentsSize = m.SegmentsSize;
  b.RedundancyScheme = m.RedundancyScheme;
  b.EncryptionParameters = {ToCipherSuite(m.EncryptionScheme.Cipher), m.EncryptionScheme.BlockSize};
  return b;
}

}  // namespace

Result<std::pair<std::string, std::string>> ListingKeys(const std::string& cursor, ListDirection direction) {
  std::string startAfter, endBefore;
  switch (direction) {
    case ListDirection::Before:
      endBefore = cursor;
      break;
    case ListDirection::Backward:
      endBefore = KeyAfter(cursor);
      break;
    case ListDirection::Forward:
      if (!cursor.empty()) startAfter = KeyBefore(cursor);
      break;
    case ListDirection::After:
      startAfter = cursor;
      break;
    default:
      return errClass.Newf("invalid direction {}", static_cast<int>(direction));
  }
  if (cursor.empty() && (direction == ListDirection::Before || direction == ListDirection::Backward)) {
    endBefore = std::string(7, '\x7f');
  }
  return std::make_pair(std::move(startAfter), std::move(endBefore));
}

std::shared_ptr<Project> NewProject(std::shared_ptr<storage::buckets::Store> buckets, int32_t encryptedBlockSize,
                                    eestream::RedundancyStrategy redundancy, int64_t segmentsSize) {
  return std::make_shared<Project>(std::move(buckets), encryptedBlockSize, std::move(redundancy), segmentsSize);
}

Result<Bucket> Project::CreateBucket(const Context& ctx, const std::string& bucket, Bucket* info) {
  return mon.Trace("CreateBucket", ctx, [&](const Context& ctx) -> Result<Bucket> {
    if (bucket.empty()) return ErrNoBucket.New();
    Bucket fresh;
    fresh.PathCipher = Cipher::AESGCM;
    Bucket& b = info ? *info : fresh;
    auto& ep = b.EncryptionParameters;
    auto& rs = b.RedundancyScheme;
    if (ep.CipherSuite == CipherSuite::EncUnspecified) ep.CipherSuite = CipherSuite::EncAESGCM;
    if (ep.BlockSize == 0) ep.BlockSize = encryptedBlockSize_;
    if (rs.Algorithm == RedundancyAlgorithm::InvalidRedundancyAlgorithm) rs.Algorithm = RedundancyAlgorithm::ReedSolomon;
    if (rs.RequiredShares == 0) rs.RequiredShares = static_cast<int16_t>(redundancy_.RequiredCount());
    if (rs.RepairShares == 0) rs.RepairShares = static_cast<int16_t>(redundancy_.RepairThreshold());
    if (rs.OptimalShares == 0) rs.OptimalShares = static_cast<int16_t>(redundancy_.OptimalThreshold());
    if (rs.TotalShares == 0) rs.TotalShares = static_cast<int16_t>(redundancy_.TotalCount());
    if (rs.ShareSize == 0) rs.ShareSize = static_cast<int32_t>(redundancy_.ErasureShareSize());
    if (b.SegmentsSize == 0) b.SegmentsSize = segmentsSize_;

    storage::buckets::Meta meta;
    meta.PathEncryptionType = b.PathCipher;
    meta.SegmentsSize = b.SegmentsSize;
    meta.RedundancyScheme = rs;
    meta.EncryptionScheme = {ToCipher(ep.CipherSuite), ep.BlockSize};
    auto stored = buckets_->Put(ctx, bucket, meta);
    if (!stored) return stored.error();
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
    auto keys = ListingKeys(options.Cursor, options.Direction);
    if (!keys) return keys.error();
    auto items = buckets_->List(ctx, keys->first, keys->second, options.Limit);
    if (!items) return items.error();
    BucketList out;
    out.More = items->More;
    for (const auto& item : items->Items) out.Items.push_back(BucketFromMeta(item.Bucket, item.Meta));
    return out;
  });
}

Result<Bucket> DB::CreateBucket(const Context& ctx, const std::string& bucket, const std::optional<Bucket>& info) {
  if (!info) return project_->CreateBucket(ctx, bucket, nullptr);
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
                        std::shared_ptr<storage::segments::Store> segments, std::shared_ptr<const Key> rootKey,
                        int32_t encryptedBlockSize, eestream::RedundancyStrategy redundancy, int64_t segmentsSize) {
  return std::make_shared<DB>(NewProject(std::move(buckets), encryptedBlockSize, std::move(redundancy), segmentsSize),
                              std::move(metainfo), std::move(streams), std::move(segments), std::move(rootKey));
}

}  // namespace kuvra::pkg::metainfo::kvmetainfo
