// The client's metadata database. DB implements the Metainfo interface over
// the bucket, stream and segment stores and the satellite client; its bucket
// operations live on Project, which needs only a bucket store and the
// defaults of new buckets.
//
// Nothing is cached: every operation reads the bucket record (and, for
// objects, the last segment's pointer) from the satellite again. Errors of
// the stores below come back unchanged, so their classes (ErrNoBucket,
// ErrBucketNotFound, ErrNoPath, ErrObjectNotFound, storage::ErrKeyNotFound)
// can be tested. DB and Project hold only references fixed at construction
// and are safe for concurrent use by multiple threads.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "pkg/eestream/rs.h"
#include "pkg/kuvra/metainfo.h"
#include "pkg/storage/buckets/store.h"
#include "pkg/storage/segments/store.h"
#include "pkg/storage/streams/store.h"
#include "uplink/metainfo/client.h"

namespace kuvra::pkg::metainfo::kvmetainfo {

// "kvmetainfo"
inline const ErrorClass kKvMetainfoError{"kvmetainfo"};

// ReedSolomon, 1 KiB shares, 20/30/40/50.
inline constexpr RedundancyScheme kDefaultRs{RedundancyAlgorithm::ReedSolomon, 1024, 20, 30, 40, 50};
// AESGCM with 1 KiB blocks.
inline constexpr EncryptionScheme kDefaultEs{Cipher::AESGCM, 1024};
inline constexpr int64_t kDefaultSegmentLimit = 8;

// The exclusive start-after and end-before keys of a listing from cursor in
// direction; fails (kKvMetainfoError) with "invalid direction %d".
Result<std::pair<std::string, std::string>> ListingKeys(const std::string& cursor, ListDirection direction);

// The bucket half of the database.
class Project {
 public:
  Project(std::shared_ptr<storage::buckets::Store> buckets, int32_t encrypted_block_size,
          eestream::RedundancyStrategy redundancy, int64_t segments_size)
      : buckets_(std::move(buckets)),
        encrypted_block_size_(encrypted_block_size),
        redundancy_(std::move(redundancy)),
        segments_size_(segments_size) {}

  // info (may be null) is filled in place with the defaults applied.
  Result<Bucket> CreateBucket(const Context& ctx, const std::string& bucket, Bucket* info);
  kuvra::Error DeleteBucket(const Context& ctx, const std::string& bucket);
  Result<Bucket> GetBucket(const Context& ctx, const std::string& bucket);
  Result<BucketList> ListBuckets(const Context& ctx, const BucketListOptions& options);

  const std::shared_ptr<storage::buckets::Store>& buckets() const { return buckets_; }

 private:
  std::shared_ptr<storage::buckets::Store> buckets_;
  int32_t encrypted_block_size_;
  eestream::RedundancyStrategy redundancy_;
  int64_t segments_size_;
};

std::shared_ptr<Project> NewProject(std::shared_ptr<storage::buckets::Store> buckets, int32_t encrypted_block_size,
                                    eestream::RedundancyStrategy redundancy, int64_t segments_size);

class DB final : public kuvra::Metainfo {
 public:
  DB(std::shared_ptr<Project> project, std::shared_ptr<uplink::metainfo::Client> metainfo,
     std::shared_ptr<storage::streams::Store> streams, std::shared_ptr<storage::segments::Store> segments,
     std::shared_ptr<const Key> root_key)
      : project_(std::move(project)),
        metainfo_(std::move(metainfo)),
        streams_(std::move(streams)),
        segments_(std::move(segments)),
        root_key_(std::move(root_key)) {}

  Result<Bucket> CreateBucket(const Context& ctx, const std::string& bucket,
                              const std::optional<Bucket>& info) override;
  Result<std::unique_ptr<MutableObject>> CreateObject(const Context& ctx, const std::string& bucket,
                                                      const std::string& path,
                                                      const kuvra::CreateObject& info) override;
  kuvra::Error DeleteBucket(const Context& ctx, const std::string& bucket) override;
  kuvra::Error DeleteObject(const Context& ctx, const std::string& bucket, const std::string& path) override;
  Result<Bucket> GetBucket(const Context& ctx, const std::string& bucket) override;
  Result<Object> GetObject(const Context& ctx, const std::string& bucket, const std::string& path) override;
  Result<std::unique_ptr<ReadOnlyStream>> GetObjectStream(const Context& ctx, const std::string& bucket,
                                                          const std::string& path) override;
  // The object's last segment as the look-up of GetObjectStream fetched it:
  // where the satellite keeps it and its pointer.
  struct FetchedLastSegment {
    std::string bucket;
    std::string encrypted_path;  // the object path as the satellite knows it
    uplink::metainfo::Pointer pointer;
  };
  // As GetObjectStream; when fetched is given and the last segment is kept
  // inline, *fetched also receives that segment (a remote one is left out:
  // its pieces are read with order limits that a look-up does not carry).
  Result<std::unique_ptr<ReadOnlyStream>> GetObjectStream(const Context& ctx, const std::string& bucket,
                                                          const std::string& path,
                                                          std::optional<FetchedLastSegment>* fetched);
  // 1000, 1024, 1 MiB; never fails.
  MetainfoLimits Limits() override;
  Result<BucketList> ListBuckets(const Context& ctx, const BucketListOptions& options) override;
  Result<ObjectList> ListObjects(const Context& ctx, const std::string& bucket, const ListOptions& options) override;
  // Not offered: "not implemented".
  Result<ObjectList> ListPendingObjects(const Context& ctx, const std::string& bucket,
                                        const ListOptions& options) override;
  Result<std::unique_ptr<MutableObject>> ModifyObject(const Context& ctx, const std::string& bucket,
                                                      const std::string& path) override;
  Result<std::unique_ptr<MutableObject>> ModifyPendingObject(const Context& ctx, const std::string& bucket,
                                                             const std::string& path) override;

  // The bucket-part's CreateBucket with the caller's record filled in place.
  Result<Bucket> CreateBucketFilled(const Context& ctx, const std::string& bucket, Bucket* info) {
    return project_->CreateBucket(ctx, bucket, info);
  }

  struct ObjectInfo;
  // The object's information as rebuilt from its last segment's pointer.
  // Also called getInfo (the name its traced task keeps).
  Result<std::pair<std::shared_ptr<const ObjectInfo>, Object>> GetInfo(const Context& ctx, const std::string& bucket,
                                                                       const std::string& path);

  const std::shared_ptr<storage::segments::Store>& segments() const { return segments_; }
  const std::shared_ptr<uplink::metainfo::Client>& metainfo() const { return metainfo_; }

 private:
  std::shared_ptr<Project> project_;
  std::shared_ptr<uplink::metainfo::Client> metainfo_;
  std::shared_ptr<storage::streams::Store> streams_;
  std::shared_ptr<storage::segments::Store> segments_;
  std::shared_ptr<const Key> root_key_;
};

std::shared_ptr<DB> New(std::shared_ptr<uplink::metainfo::Client> metainfo,
                        std::shared_ptr<storage::buckets::Store> buckets,
                        std::shared_ptr<storage::streams::Store> streams,
                        std::shared_ptr<storage::segments::Store> segments, std::shared_ptr<const Key> root_key,
                        int32_t encrypted_block_size, eestream::RedundancyStrategy redundancy, int64_t segments_size);

}  // namespace kuvra::pkg::metainfo::kvmetainfo
