// The S3 framework's back end on the storage network: a Gateway (the
// framework's gateway interface) holding the open project, the root
// encryption key and the parameters of new buckets, and its object layer,
// which maps S3 buckets onto the network's buckets and S3 keys onto object
// paths one to one through the project API (lib/uplink). Multipart
// uploads stream their parts into one object upload (multipart.h); the
// logging layer (logging.h) wraps both for the framework.
//
// Two things are kept between requests. The project keeps each bucket's
// record and store stack for a few seconds (lib/uplink/bucketcache.h), so
// an operation on bucket contents opens the bucket without reading its
// record again (writes look the bucket up past that cache before they
// commit); what it opened it closes before returning. And a listing reads
// whole directory levels (the store orders only encrypted names) and sorts
// them into key order; the walk of a truncated page is kept in a bounded
// cache for the page after it (listing.h of the S3 framework). The Gateway
// is read-only after construction but for its registries and that cache,
// which are safe for concurrent use, and the layer has no state, so both
// are safe for concurrent use by multiple threads.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <tuple>

#include "internal/memory/size.h"
#include "lib/uplink/uplink.h"
#include "pkg/cfgstruct/bind.h"
#include "pkg/kuvra/encryption.h"
#include "pkg/kuvra/redundancy.h"
#include "pkg/vemzagw/keylock.h"
#include "pkg/vemzagw/limits.h"
#include "platform/cli/text.h"
#include "platform/env/taskpool.h"
#include "platform/s3/listing.h"
#include "platform/s3/object_layer.h"

namespace kuvra::pkg::vemzagw {

namespace s3 = platform::s3;
namespace cfgstruct = pkg::cfgstruct;

// "Kuvra Gateway error"
inline const ErrorClass kGatewayError{"Kuvra Gateway error"};

class MultipartUploads;
class Spool;

// The configuration records the gateway command embeds.
struct ServerConfig {
  std::string address;
  internal::memory::Size listing_cache_size;
  platform::cli::Duration writer_wait{};
  static auto Fields() {
    return std::tuple{
        cfgstruct::Field(&ServerConfig::address, "address", "address to serve S3 api over", "127.0.0.1:7777"),
        cfgstruct::Field(&ServerConfig::listing_cache_size, "listing-cache-size",
                         "memory kept for listings to go on from one page to the next (0: none)",
                         internal::memory::Size(kDefaultListingCacheSize)),
        cfgstruct::Field(&ServerConfig::writer_wait, "writer-wait",
                         "how long a write or delete of an object waits behind another one of the same key before it "
                         "answers 503 SlowDown",
                         kDefaultWriterWait),
    };
  }
};

struct MultipartConfig {
  int max_pending = 0;
  platform::cli::Duration idle_limit{};
  internal::memory::Size spool_size;
  std::string spool_dir;
  static auto Fields() {
    return std::tuple{
        cfgstruct::Field(&MultipartConfig::max_pending, "max-pending", "the most multipart uploads pending at once",
                         kDefaultMaxPendingUploads),
        cfgstruct::Field(&MultipartConfig::idle_limit, "idle-limit",
                         "how long a multipart upload may go without a part before it is ended",
                         kDefaultMultipartIdle),
        cfgstruct::Field(&MultipartConfig::spool_size, "spool-size",
                         "the most bytes of part bodies kept on disk at once until they are stored",
                         internal::memory::Size(kDefaultSpoolSize)),
        cfgstruct::Field(&MultipartConfig::spool_dir, "spool-dir",
                         "directory of the spooled parts (empty: the system's temporary directory)", ""),
    };
  }
};

struct VemzaConfig {
  std::string access_key;
  std::string secret_key;
  std::string dir;
  static auto Fields() {
    return std::tuple{
        cfgstruct::Field(&VemzaConfig::access_key, "access-key", "Vemza Access Key to use"),
        cfgstruct::Field(&VemzaConfig::secret_key, "secret-key", "Vemza Secret Key to use"),
        cfgstruct::Field(&VemzaConfig::dir, "dir", "Vemza generic server config path", "$CONFDIR/vemza"),
    };
  }
};

// The back end: what every request needs. Read-only after construction.
class Gateway final : public s3::Gateway, public std::enable_shared_from_this<Gateway> {
 public:
  std::string Name() const override { return "kuvra"; }
  // A new object layer over this gateway; the credentials are not looked at.
  s3::NewLayerResult NewGatewayLayer(const s3::Credentials& creds) override;
  bool Production() const override { return false; }

  const std::shared_ptr<lib::uplink::Project> project;
  const std::shared_ptr<const Key> root_enc_key;
  const CipherSuite path_cipher;
  const EncryptionParameters encryption;
  const RedundancyScheme redundancy;
  const internal::memory::Size segment_size;
  const std::shared_ptr<MultipartUploads> multipart;
  const std::shared_ptr<KeyLocks> key_locks;  // one writer per key
  const std::shared_ptr<BucketWrites> bucket_writes;  // no bucket deleted under a writer
  const std::shared_ptr<Spool> spool;        // multipart part bodies
  // The object uploads of multipart uploads, one task each for as long as
  // the upload runs: at most max_pending_uploads.
  const std::shared_ptr<platform::env::TaskPool> upload_tasks;
  // The walks of truncated listing pages, bounded by the options'
  // listing_cache_size.
  const std::shared_ptr<s3::ListingCache> listings;

  Gateway(std::shared_ptr<lib::uplink::Project> project, std::shared_ptr<const Key> root_key,
          CipherSuite path_cipher, EncryptionParameters encryption, RedundancyScheme redundancy,
          internal::memory::Size segment_size, const GatewayOptions& options = {});
};

// A gateway with these values and an empty multipart registry.
std::shared_ptr<Gateway> NewKuvraGateway(std::shared_ptr<lib::uplink::Project> project, const Key& root_key,
                                         CipherSuite path_cipher, EncryptionParameters encryption,
                                         RedundancyScheme redundancy, internal::memory::Size segment_size,
                                         const GatewayOptions& options = {});

// The object layer over a Gateway. Holds no state of its own.
class GatewayLayer final : public s3::GatewayUnsupported {
 public:
  explicit GatewayLayer(std::shared_ptr<Gateway> gateway) : gateway_(std::move(gateway)) {}

  kuvra::Error Shutdown(const Context& ctx) override;
  s3::StorageInfo StorageInfo(const Context& ctx) override;

  kuvra::Error MakeBucketWithLocation(const Context& ctx, const std::string& bucket,
                                      const std::string& location) override;
  Result<s3::BucketInfo> GetBucketInfo(const Context& ctx, const std::string& bucket) override;
  Result<std::vector<s3::BucketInfo>> ListBuckets(const Context& ctx) override;
  kuvra::Error DeleteBucket(const Context& ctx, const std::string& bucket) override;

  Result<s3::ListObjectsInfo> ListObjects(const Context& ctx, const std::string& bucket, const std::string& prefix,
                                          const std::string& marker, const std::string& delimiter,
                                          int max_keys) override;
  Result<s3::ListObjectsV2Info> ListObjectsV2(const Context& ctx, const std::string& bucket,
                                              const std::string& prefix, const std::string& continuation_token,
                                              const std::string& delimiter, int max_keys, bool fetch_owner,
                                              const std::string& start_after) override;
  kuvra::Error GetObject(const Context& ctx, const std::string& bucket, const std::string& object,
                         int64_t start_offset, int64_t length, io::Writer& writer,
                         const std::string& etag) override;
  Result<s3::ObjectInfo> GetObjectInfo(const Context& ctx, const std::string& bucket,
                                       const std::string& object) override;
  // One look-up of the object's last segment serves the record and, for an
  // object kept inline, its bytes.
  Result<std::unique_ptr<s3::ObjectReader>> OpenObjectReader(const Context& ctx, const std::string& bucket,
                                                             const std::string& object) override;
  Result<s3::ObjectInfo> PutObject(const Context& ctx, const std::string& bucket, const std::string& object,
                                   s3::HashReader& data, s3::Metadata metadata) override;
  Result<s3::ObjectInfo> CopyObject(const Context& ctx, const std::string& src_bucket,
                                    const std::string& src_object, const std::string& dst_bucket,
                                    const std::string& dst_object, const s3::ObjectInfo& src_info,
                                    s3::MetadataDirective directive) override;
  kuvra::Error DeleteObject(const Context& ctx, const std::string& bucket, const std::string& object) override;

  // Multipart uploads (multipart.cc).
  Result<std::string> NewMultipartUpload(const Context& ctx, const std::string& bucket, const std::string& object,
                                         s3::Metadata metadata) override;
  Result<s3::PartInfo> PutObjectPart(const Context& ctx, const std::string& bucket, const std::string& object,
                                     const std::string& upload_id, int part_id, s3::HashReader& data) override;
  kuvra::Error AbortMultipartUpload(const Context& ctx, const std::string& bucket, const std::string& object,
                                    const std::string& upload_id) override;
  Result<s3::ObjectInfo> CompleteMultipartUpload(const Context& ctx, const std::string& bucket,
                                                 const std::string& object, const std::string& upload_id,
                                                 std::vector<s3::CompletePart> parts) override;
  Result<s3::ListPartsInfo> ListObjectParts(const Context& ctx, const std::string& bucket,
                                            const std::string& object, const std::string& upload_id,
                                            int part_number_marker, int max_parts) override;

  // Stores data under bucket/object and answers the stored object's record.
  // A failing read of data aborts the upload (nothing is stored) and is
  // returned unchanged. Once data has ended, before the object is committed,
  // the bucket is looked up again past the bucket cache: when it is gone the
  // upload fails with NoSuchBucket and stores nothing.
  // Also called putObject: the store behind PutObject, copies and multipart uploads, from a reader given.
  Result<s3::ObjectInfo> PutObjectFrom(const Context& ctx, const std::string& bucket, const std::string& object,
                                       io::Reader& data, const lib::uplink::UploadOptions& opts);

 private:
  // Also called bucketEmpty.
  Result<bool> BucketIsEmpty(const Context& ctx, const std::string& bucket);
  // Whether bucket exists, asked of the satellite (never of the cache).
  Result<bool> BucketExists(const Context& ctx, const std::string& bucket);
  // Takes the key bucket/object for a writer (bounded wait, then SlowDown).
  std::function<Result<KeyLock>()> KeyLocker(const std::string& bucket, const std::string& object) const;
  Result<std::unique_ptr<lib::uplink::Bucket>> OpenBucket(const Context& ctx, const std::string& bucket);
  // The next page of a listing in key order (the request of ListRequestV1 or
  // ListRequestV2, convert.h).
  Result<s3::KeyOrderPage> ListKeyOrder(const Context& ctx, const std::string& bucket,
                                        const s3::KeyOrderRequest& req);

  std::shared_ptr<Gateway> gateway_;
};

}  // namespace kuvra::pkg::vemzagw
