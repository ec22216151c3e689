// The project API. A program makes an Uplink
// from a small configuration, opens a Project on one satellite with an API
// key and a root encryption key, manages buckets through it, opens a Bucket
// to upload, list and delete objects, and opens an Object to read a range.
//
// A Project keeps each bucket's record (lib/uplink/bucketcache.h) and the
// bucket's store stack built from it (erasure-code client, segment, stream
// and bucket stores, metadata database) for the staleness budget
// (Config.volatile_fields.bucket_record_ttl, 5 s by default), so that requests on a
// bucket do not read its record again; the project's own DeleteBucket and
// CreateBucket drop it at once. Errors from below come back unchanged so
// callers can test their classes (ErrNoBucket, ErrBucketNotFound, ErrNoPath,
// ErrObjectNotFound).
//
// An Uplink and a Project are safe for concurrent use. A Bucket and an
// Object belong to one caller. Close of each releases nothing and succeeds.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "internal/memory/size.h"
#include "lib/uplink/bucketcache.h"
#include "platform/env/env.h"
#include "pkg/identity/identity.h"
#include "pkg/kuvra/id_version.h"
#include "pkg/kuvra/metainfo.h"
#include "pkg/metainfo/kvmetainfo/kvmetainfo.h"
#include "pkg/storage/buckets/store.h"
#include "pkg/storage/streams/store.h"
#include "pkg/transport/transport.h"
#include "uplink/metainfo/client.h"

namespace kuvra::lib::uplink {

// "libuplink"
inline const ErrorClass kUplinkError{"libuplink"};

inline constexpr int64_t kMaxBucketMetaSize = 10 * 1024 * 1024;
inline constexpr CipherSuite kDefaultCipher = CipherSuite::EncAESGCM;

struct Config {
  struct {
    struct {
      bool skip_peer_ca_whitelist = false;
      std::string peer_ca_whitelist_path;
    } tls;
    std::optional<pkg::identity::FullIdentity> use_identity;  // none: a throwaway identity
    IDVersion identity_version;
    std::string peer_id_version;  // never read
    internal::memory::Size max_inline_size;
    internal::memory::Size max_memory;
    // How long a bucket's record is used without reading it again: 0, the
    // default kDefaultBucketRecordTTL; negative, not at all.
    std::chrono::nanoseconds bucket_record_ttl{0};
    // The clock, executor and file system of the data path (the process's
    // own where a field is null).
    platform::env::Env env;
  } volatile_fields;
};

struct ProjectOptions {
  struct {
    std::shared_ptr<const Key> encryption_key;  // none: an all-zero key
    // The ciphers this program is configured with. Uploads use this data
    // cipher (and block size; 0: the bucket record's) whatever a bucket's
    // record says; a bucket or stream record that names no encryption is
    // refused unless the matching cipher here is EncNull too.
    kuvra::EncryptionParameters encryption{CipherSuite::EncAESGCM, 0};
    CipherSuite path_cipher = CipherSuite::EncAESGCM;
  } volatile_fields;
};

class APIKey {
 public:
  APIKey() = default;
  explicit APIKey(std::string key) : key_(std::move(key)) {}
  const std::string& Serialize() const { return key_; }

 private:
  std::string key_;
};

struct EncryptionAccess {
  kuvra::Key key;
  std::string encrypted_path_prefix;  // never read
};

struct BucketConfig {
  CipherSuite path_cipher = CipherSuite::EncUnspecified;
  kuvra::EncryptionParameters encryption_parameters;
  struct {
    kuvra::RedundancyScheme redundancy_scheme;
    internal::memory::Size segments_size;
  } volatile_fields;
};

struct UploadOptions {
  std::string content_type;
  std::map<std::string, std::string> metadata;
  Time expires;  // zero: never
  // When set, asked once the data has been read to its end (before the
  // object is committed); its answer is stored with the object's metadata
  // as its ETag. Called on the uploading thread.
  std::function<std::string()> etag;
  // When set, an upload that cannot take its data for a while (its spool
  // of one segment full, the segment still waiting for its transfers)
  // before its first commit (so before anything it replaces is deleted)
  // fails with an error in env::ErrResources instead of leaving the data
  // unread: for callers that can tell their client to retry (S3's 503
  // SlowDown).
  bool give_up_when_stalled = false;
  struct {
    kuvra::EncryptionParameters encryption_parameters;
    kuvra::RedundancyScheme redundancy_scheme;
  } volatile_fields;
};

struct ObjectMeta {
  std::string bucket;
  std::string path;
  bool is_prefix = false;
  std::string content_type;
  std::map<std::string, std::string> metadata;
  Time created, modified, expires;
  int64_t size = 0;
  io::Bytes checksum;
  std::string etag;  // as stored with the metadata; "" when none was
  struct {
    kuvra::EncryptionParameters encryption_parameters;
    kuvra::RedundancyScheme redundancy_scheme;
    int64_t segments_size = 0;
  } volatile_fields;
};

using FetchedLastSegment = pkg::metainfo::kvmetainfo::DB::FetchedLastSegment;
// A stream store with a bucket's settings whose satellite client answers the
// read of a fetched last segment from what was fetched.
using StreamStoreOver =
    std::function<Result<std::shared_ptr<pkg::storage::streams::Store>>(const FetchedLastSegment&)>;

class Object {
 public:
  // fetched: the object's inline last segment as OpenObject fetched it, and
  // streams_over: the stream store to read it with (both may be empty).
  Object(ObjectMeta meta, std::shared_ptr<pkg::metainfo::kvmetainfo::DB> db,
         std::shared_ptr<pkg::storage::streams::Store> streams,
         std::unique_ptr<ReadOnlyStream> stream = nullptr, std::optional<FetchedLastSegment> fetched = std::nullopt,
         std::shared_ptr<const StreamStoreOver> streams_over = nullptr)
      : meta(std::move(meta)),
        metainfo_db_(std::move(db)),
        streams_(std::move(streams)),
        stream_(std::move(stream)),
        fetched_(std::move(fetched)),
        streams_over_(std::move(streams_over)) {}
  // A reader of length bytes from offset (-1: to the end). No range check:
  // the caller checks offset and length against Meta.size. The first call
  // reads the stream that OpenObject fetched, and an inline object's bytes
  // from the pointer that OpenObject fetched, without asking the satellite
  // again; later calls fetch both again.
  Result<std::unique_ptr<io::ReadCloser>> DownloadRange(const Context& ctx, int64_t offset, int64_t length);
  kuvra::Error Close() { return {}; }

  ObjectMeta meta;

 private:
  std::shared_ptr<pkg::metainfo::kvmetainfo::DB> metainfo_db_;
  std::shared_ptr<pkg::storage::streams::Store> streams_;
  std::unique_ptr<ReadOnlyStream> stream_;
  std::optional<FetchedLastSegment> fetched_;
  std::shared_ptr<const StreamStoreOver> streams_over_;
};

class Bucket : public BucketConfig {
 public:
  Bucket(BucketConfig cfg, kuvra::Bucket record, std::shared_ptr<pkg::metainfo::kvmetainfo::DB> db,
         std::shared_ptr<pkg::storage::streams::Store> streams,
         std::shared_ptr<const StreamStoreOver> streams_over = nullptr)
      : BucketConfig(std::move(cfg)),
        name(record.name),
        created(record.created),
        bucket_(std::move(record)),
        metainfo_(std::move(db)),
        streams_(std::move(streams)),
        streams_over_(std::move(streams_over)) {}

  Result<std::unique_ptr<Object>> OpenObject(const Context& ctx, const std::string& path);
  // Copies data into a new object at path until data ends. When reading
  // data (or the upload) fails, the upload is aborted, no object is stored,
  // and that very failure is returned. On success, stored (when given)
  // receives the stored object's information as OpenObject would answer
  // it, without asking the satellite again.
  kuvra::Error UploadObject(const Context& ctx, const std::string& path, io::Reader& data,
                            const UploadOptions* opts, ObjectMeta* stored = nullptr);
  kuvra::Error DeleteObject(const Context& ctx, const std::string& path);
  Result<ObjectList> ListObjects(const Context& ctx, const ListOptions* opts);
  kuvra::Error Close() { return {}; }

  std::string name;
  Time created;

 private:
  kuvra::Bucket bucket_;
  std::shared_ptr<pkg::metainfo::kvmetainfo::DB> metainfo_;
  std::shared_ptr<pkg::storage::streams::Store> streams_;
  std::shared_ptr<const StreamStoreOver> streams_over_;
};

class Uplink;

class Project {
 public:
  // Fails with Error "EncryptionParameters.BlockSize must be a multiple of RS
  // ShareSize * RS RequiredShares" (nothing stored).
  Result<kuvra::Bucket> CreateBucket(const Context& ctx, const std::string& name, const BucketConfig* cfg);
  kuvra::Error DeleteBucket(const Context& ctx, const std::string& name);
  Result<BucketList> ListBuckets(const Context& ctx, const BucketListOptions* opts);
  Result<std::pair<kuvra::Bucket, BucketConfig>> GetBucketInfo(const Context& ctx, const std::string& name);
  // Fails with Error "No encryption key chosen" for an absent or all-zero key.
  Result<std::unique_ptr<Bucket>> OpenBucket(const Context& ctx, const std::string& name,
                                             const EncryptionAccess* access);
  kuvra::Error Close() { return {}; }

 private:
  friend class Uplink;
  Project() = default;

  Config uplink_cfg_;
  std::shared_ptr<pkg::transport::Client> tc_;
  std::shared_ptr<::kuvra::uplink::metainfo::Client> metainfo_;
  std::shared_ptr<pkg::metainfo::kvmetainfo::Project> project_;
  internal::memory::Size max_inline_size_;
  std::shared_ptr<const Key> encryption_key_;
  kuvra::EncryptionParameters encryption_;  // the configured data cipher
  pkg::storage::buckets::Configured configured_;

  // Opened buckets, each valid while its record's generation in the cache
  // stays the same.
  struct OpenedBucket {
    uint64_t generation = 0;
    BucketConfig cfg;
    kuvra::Bucket record;
    std::shared_ptr<pkg::metainfo::kvmetainfo::DB> db;
    std::shared_ptr<pkg::storage::streams::Store> streams;
    std::shared_ptr<const StreamStoreOver> streams_over;
    kuvra::Key key;
  };
  std::shared_ptr<BucketCache> bucket_cache_;
  std::mutex opened_mu_;
  std::map<std::string, OpenedBucket> opened_;
};

class Uplink {
 public:
  // Opens the satellite's metainfo client and the bucket-metadata store.
  Result<std::shared_ptr<Project>> OpenProject(const Context& ctx, const std::string& satellite_addr,
                                               const APIKey& api_key, const ProjectOptions* opts);
  kuvra::Error Close() { return {}; }

  const Config& config() const { return cfg_; }
  const std::shared_ptr<pkg::transport::Client>& transport() const { return tc_; }

 private:
  friend Result<std::shared_ptr<Uplink>> NewUplink(const Context& ctx, const Config* cfg);
  Uplink() = default;
  std::shared_ptr<pkg::transport::Client> tc_;
  Config cfg_;
};

// A defaulted copy of cfg (absent: all zero), a throwaway identity when none
// is given, TLS options and a transport with a 20-second request time-out.
Result<std::shared_ptr<Uplink>> NewUplink(const Context& ctx, const Config* cfg);

}  // namespace kuvra::lib::uplink
