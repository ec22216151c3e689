/*
 * Builds the client in layers, from configuration to transport, project, bucket and object, each
 * layer handing its stores to the next. Opening a project sets up a small store for bucket records
 * and a cache over it; opening a bucket reads the record and assembles the erasure, segment and
 * stream stores that its numbers call for. Opened buckets are remembered beside the cache and
 * reused while the record's generation and the key stay the same. Uploads and downloads then run
 * on those stores, and an object's first download takes over what opening the object already
 * fetched.
 */
#include "lib/uplink/uplink.h"

#include <algorithm>

#include "lib/uplink/bucketcache.h"

#include "internal/readcloser/readcloser.h"
#include "pkg/eestream/rs.h"
#include "pkg/encryption/encryption.h"
#include "pkg/peertls/tlsopts/options.h"
#include "pkg/storage/buckets/store.h"
#include "pkg/storage/ec/client.h"
#include "pkg/storage/segments/store.h"
#include "pkg/stream/stream.h"
#include "platform/metrics/metrics.h"

namespace kuvra::lib::uplink {
namespace {

metrics::Scope& mon = metrics::Package("lib/uplink");

namespace kvmetainfo = pkg::metainfo::kvmetainfo;
namespace streams = pkg::storage::streams;

constexpr int64_t kMiB = 1024 * 1024;
// An upload whose data ends within this many bytes is stored in one call of
// the stream store on the caller's thread, from memory.
constexpr size_t kDirectUploadSize = 64 * 1024;
// The least a PUT's body spool holds (see Bucket::UploadObject).
constexpr int64_t kMinBodySpool = 16 * kMiB;
// A body waits in its pipe's buffer up to this many bytes, so that the
// request's thread reads and hashes the next bytes while the upload
// encrypts the last, instead of the two taking turns.
constexpr int64_t kBodyBuffer = 128 << 10;
// And is handed to the pipe this many bytes at a time. Larger hand-offs
// wake the upload less often, but while it waits for admission the pipe's
// keep-alive then reads the client's body in 128 KiB steps, after which a
// client's send now and then waited 6 s for room instead of 4.
constexpr size_t kBodyHandOff = 32 << 10;

// Fills the unset fields of cfg in place; zero counts as unset for the sizes. An identity is
// generated when the caller gives none, so two NewUplink calls without one work under different
// identities. Fails when an identity cannot be made or its version differs from the configured
// one.
kuvra::Error ApplyDefaults(const Context& ctx, Config& cfg) {
  auto& v = cfg.volatile_fields;
  if (!v.use_identity) {
    pkg::identity::NewCAOptions opts;
    opts.version_number = v.identity_version.number;
    opts.difficulty = 0;
    opts.concurrency = 1;
    KUVRA_ASSIGN_OR_RETURN(auto ident, pkg::identity::NewFullIdentity(ctx, opts));
    v.use_identity = std::move(ident);
  }
  // Runs for a supplied identity as well as a generated one, so a caller that passes its own must
  // also set identity_version to match.
  KUVRA_ASSIGN_OR_RETURN(IDVersion version, v.use_identity->Version());
  if (version.number != v.identity_version.number) {
    return ErrVersion.Newf("`UseIdentity` version ({}) didn't match version in config ({})", version.number,
                           v.identity_version.number);
  }
  if (v.max_inline_size.Int64() == 0) v.max_inline_size = internal::memory::Size(4 * 1024);
  // Zero already means the default of 4 MiB, so a negative value is how a caller asks for a limit
  // of 0. The result becomes the memory_limit of each erasure client that OpenBucket makes.
  if (v.max_memory.Int64() == 0) v.max_memory = internal::memory::Size(4 * kMiB);
  else if (v.max_memory.Int64() < 0) v.max_memory = internal::memory::Size(0);
  return {};
}

}  // namespace

// Works on its own copy of the configuration, so fields the caller changes afterwards have no
// effect; a null cfg starts from Config{}. ApplyDefaults has to come first, because the TLS
// options below dereference use_identity, which may be empty until then.
Result<std::shared_ptr<Uplink>> NewUplink(const Context& ctx, const Config* cfg) {
  std::shared_ptr<Uplink> up(new Uplink());
  if (cfg) up->cfg_ = *cfg;
  KUVRA_RETURN_IF_ERROR(ApplyDefaults(ctx, up->cfg_));
  pkg::peertls::tlsopts::Config tls;
  tls.revocation_db_url = "";
  tls.peer_ca_whitelist_path = up->cfg_.volatile_fields.tls.peer_ca_whitelist_path;
  tls.use_peer_ca_whitelist = !up->cfg_.volatile_fields.tls.skip_peer_ca_whitelist;
  tls.peer_id_versions = "0";
  tls.extensions.revocation = false;
  tls.extensions.whitelist_signed_leaf = false;
  KUVRA_ASSIGN_OR_RETURN(auto opts, pkg::peertls::tlsopts::Options::NewOptions(*up->cfg_.volatile_fields.use_identity, tls));
  // This one transport client is shared: OpenProject dials the satellite with it and passes it on
  // to the project, whose buckets use it for their erasure clients.
  up->tc_ = pkg::transport::NewClientWithTimeout(opts, std::chrono::seconds(20));
  return up;
}

// Sets up what is needed to read and write bucket records; the stores for object data wait until
// OpenBucket knows the bucket's own numbers. A failure in any step returns before a Project
// exists.
Result<std::shared_ptr<Project>> Uplink::OpenProject(const Context& ctx, const std::string& satellite_addr,
                                                     const APIKey& api_key, const ProjectOptions* opts) {
  return mon.Trace("OpenProject", ctx, [&](const Context& ctx) -> Result<std::shared_ptr<Project>> {
    auto metainfo = ::kuvra::uplink::metainfo::NewClient(ctx, tc_, satellite_addr, api_key.Serialize());
    if (!metainfo) return metainfo.error();
    auto scheme = pkg::eestream::NewRSSchemeFor(1, 1, 1);
    if (!scheme) return kUplinkError.Newf("failed to create erasure coding client: {}", scheme.error());
    auto strategy = pkg::eestream::NewRedundancyStrategy(*scheme, 1, 1);
    if (!strategy) return kUplinkError.Newf("failed to create redundancy strategy: {}", strategy.error());
    // Bucket records stay inline in the metainfo: the inline limit equals the largest segment
    // size, so a record that fits at all is never sent to storage nodes. That is why the erasure
    // client may be null and a 1-of-1 scheme is enough. Lowering the inline limit alone would
    // leave larger records without a client to store them.
    auto segments = pkg::storage::segments::NewSegmentStore(*metainfo, nullptr, *strategy, kMaxBucketMetaSize,
                                                            kMaxBucketMetaSize);
    std::shared_ptr<const Key> key =
        opts && opts->volatile_fields.encryption_key ? opts->volatile_fields.encryption_key : std::make_shared<const Key>();
    auto stream_store = streams::NewStreamStore(segments, kMaxBucketMetaSize, key, 1024, Cipher::AESGCM);
    if (!stream_store) return kUplinkError.Newf("failed to create stream store: {}", stream_store.error());
    // These ciphers hold for the life of the project. The same pair goes to the bucket store here
    // and to the stores of buckets opened later, and its data cipher is the one OpenBucket
    // encrypts with.
    const pkg::storage::buckets::Configured configured{
        ToCipher(opts ? opts->volatile_fields.path_cipher : CipherSuite::EncAESGCM),
        ToCipher(opts ? opts->volatile_fields.encryption.cipher_suite : CipherSuite::EncAESGCM)};
    // Zero selects the default of 5 seconds. A negative time is passed through, and the cache then
    // keeps nothing, which also keeps OpenBucket from reusing opened buckets.
    const auto ttl = cfg_.volatile_fields.bucket_record_ttl == std::chrono::nanoseconds::zero()
                         ? std::chrono::nanoseconds(kDefaultBucketRecordTTL)
                         : cfg_.volatile_fields.bucket_record_ttl;
    // One cache for the whole project: the store made here and the one made by OpenBucket for each
    // bucket share it, so a record dropped through one is gone for the others too.
    auto cache = std::make_shared<BucketCache>(ttl);
    auto buckets =
        std::make_shared<CachingBucketStore>(pkg::storage::buckets::NewStore(*stream_store, configured), cache);

    std::shared_ptr<Project> p(new Project());
    p->bucket_cache_ = cache;
    p->encryption_ = opts ? opts->volatile_fields.encryption : kuvra::EncryptionParameters{CipherSuite::EncAESGCM, 0};
    p->configured_ = configured;
    p->uplink_cfg_ = cfg_;
    p->tc_ = tc_;
    p->metainfo_ = *metainfo;
    p->project_ = kvmetainfo::NewProject(buckets, 1024, *strategy, 64 * kMiB);
    p->max_inline_size_ = cfg_.volatile_fields.max_inline_size;
    p->encryption_key_ = key;
    return p;
  });
}

// Completes a copy of the caller's configuration, checks that stripe and encryption block fit
// together, and stores the result as the bucket's record. The defaults are written into the
// record, so a later change of the defaults here does not alter existing buckets.
Result<kuvra::Bucket> Project::CreateBucket(const Context& ctx, const std::string& name, const BucketConfig* cfg) {
  return mon.Trace("CreateBucket", ctx, [&](const Context& ctx) -> Result<kuvra::Bucket> {
    BucketConfig c = cfg ? *cfg : BucketConfig{};
    auto& rs = c.volatile_fields.redundancy_scheme;
    if (c.path_cipher == CipherSuite::EncUnspecified) c.path_cipher = kDefaultCipher;
    if (c.encryption_parameters.cipher_suite == CipherSuite::EncUnspecified) {
      c.encryption_parameters.cipher_suite = CipherSuite::EncAESGCM;
    }
    if (c.encryption_parameters.block_size == 0) c.encryption_parameters.block_size = 1024;
    // Each number is defaulted on its own. A caller that sets just required_shares = 4 gets 4, 35,
    // 80 and 95, not a scheme scaled to the 4.
    if (rs.required_shares == 0) rs.required_shares = 29;
    if (rs.repair_shares == 0) rs.repair_shares = 35;
    if (rs.optimal_shares == 0) rs.optimal_shares = 80;
    if (rs.total_shares == 0) rs.total_shares = 95;
    if (rs.share_size == 0) rs.share_size = 1024;
    if (c.volatile_fields.segments_size.Int64() == 0) c.volatile_fields.segments_size = internal::memory::Size(64 * kMiB);

    const int32_t block_size = c.encryption_parameters.block_size;
    // The product is taken unsigned, because overflow of a signed multiplication is undefined.
    // With the defaults it is 1024 * 29 = 29696.
    const int32_t stripe = static_cast<int32_t>(static_cast<uint32_t>(rs.share_size) * static_cast<uint32_t>(rs.required_shares));
    // A stripe has to hold a whole number of encryption blocks: 29696 holds 29 blocks of 1024,
    // while a block size of 1000 leaves a remainder of 696 and is refused. A block size of -1
    // skips the check, and the test for 0 comes before the division.
    if (block_size != -1 && (block_size == 0 || stripe % block_size != 0)) {
      return 
          kUplinkError.New("EncryptionParameters.BlockSize must be a multiple of RS ShareSize * RS RequiredShares");
    }
    kuvra::Bucket record;
    record.path_cipher = ToCipher(c.path_cipher);
    record.encryption_parameters = c.encryption_parameters;
    record.redundancy_scheme = rs;
    record.segments_size = c.volatile_fields.segments_size.Int64();
    return project_->CreateBucket(ctx, name, &record);
  });
}

kuvra::Error Project::DeleteBucket(const Context& ctx, const std::string& name) {
  return mon.Trace("DeleteBucket", ctx, [&](const Context& ctx) -> kuvra::Error {
    kuvra::Error err = project_->DeleteBucket(ctx, name);  // drops the record from the cache
    {
      // The entry goes even when the deletion failed; the next OpenBucket then builds the stores
      // again. Should an OpenBucket running at the same time put an entry back, its generation is
      // that of the dropped record and no longer matches once the bucket has a new one.
      std::lock_guard g(opened_mu_);
      opened_.erase(name);
    }
    return err;
  });
}

Result<BucketList> Project::ListBuckets(const Context& ctx, const BucketListOptions* opts) {
  return mon.Trace("ListBuckets", ctx, [&](const Context& ctx) -> Result<BucketList> {
    return project_->ListBuckets(ctx, opts ? *opts : BucketListOptions{});
  });
}

// Returns the record twice, as stored and as the configuration a caller would pass to
// CreateBucket. The read goes through the cached bucket store, so it may be answered from memory,
// and a fresh read leaves the record there for OpenBucket to ask its generation.
Result<std::pair<kuvra::Bucket, BucketConfig>> Project::GetBucketInfo(const Context& ctx, const std::string& name) {
  return mon.Trace("GetBucketInfo", ctx, [&](const Context& ctx) -> Result<std::pair<kuvra::Bucket, BucketConfig>> {
    using Out = std::pair<kuvra::Bucket, BucketConfig>;
    auto b = project_->GetBucket(ctx, name);
    if (!b) return b.error();
    BucketConfig cfg;
    cfg.path_cipher = ToCipherSuite(b->path_cipher);
    cfg.encryption_parameters = b->encryption_parameters;
    cfg.volatile_fields.redundancy_scheme = b->redundancy_scheme;
    cfg.volatile_fields.segments_size = internal::memory::Size(b->segments_size);
    return Out{*b, cfg};
  });
}

// Has a quick path and a full one. The quick path wraps the stores of an earlier opening in a new
// Bucket without asking the satellite; the full path reads the record, checks its numbers, builds
// the stores and remembers them for the next call. The buckets handed out share their stores but
// are separate objects, each owned by its caller.
Result<std::unique_ptr<Bucket>> Project::OpenBucket(const Context& ctx, const std::string& name,
                                                    const EncryptionAccess* access) {
  return mon.Trace("OpenBucket", ctx, [&](const Context& ctx) -> Result<std::unique_ptr<Bucket>> {
    if (access && !access->key.IsZero()) {
      // Opened before, with a record still within its staleness budget.
      if (const uint64_t generation = bucket_cache_->Generation(name); generation != 0) {
        std::lock_guard g(opened_mu_);
        auto it = opened_.find(name);
        // Both parts must match. Another generation means the stores were built from a record
        // since dropped or replaced; another key means they encrypt with the wrong one. There is
        // one entry for each name, so opening a bucket in turn with two keys rebuilds the stores
        // each time.
        if (it != opened_.end() && it->second.generation == generation && it->second.key == access->key) {
          const OpenedBucket& o = it->second;
          return std::make_unique<Bucket>(o.cfg, o.record, o.db, o.streams, o.streams_over);
        }
      }
    }
    auto info = GetBucketInfo(ctx, name);
    if (!info) return info.error();
    // Checked after the record has been read, so a bucket that does not exist is reported as such
    // even when the key is missing too.
    if (!access || access->key.IsZero()) return kUplinkError.New("No encryption key chosen");
    // Asked after GetBucketInfo, since that read is what puts the record into the cache. It is 0
    // when no record is kept, and the opened bucket is then not remembered either.
    const uint64_t generation = bucket_cache_->Generation(name);
    const auto& [record, cfg] = *info;
    // Uploads use the configured cipher, never the record's; the record's
    // numbers are bounded before they size anything.
    const Cipher cipher = configured_.data;
    // A block size set on the project wins over the bucket's. A project opened without options has
    // 0 here, so the record's value applies, for example the 1024 that CreateBucket fills in.
    const int32_t block_size =
        encryption_.block_size != 0 ? encryption_.block_size : cfg.encryption_parameters.block_size;
    const auto& rs = cfg.volatile_fields.redundancy_scheme;
    // Authenticated encryption spends 16 bytes of each block on its tag: a 1024-byte block carries
    // 1008 bytes of data, and one of 16 bytes would carry none. Without encryption there is no
    // tag, and the check is skipped.
    if (cipher != Cipher::Unencrypted && (block_size <= 16 || block_size > streams::kMaxEncryptionBlockSize)) {
      return kUplinkError.Newf("bucket {}: encryption block size {} outside 17 to {}", name, block_size,
                                    streams::kMaxEncryptionBlockSize);
    }
    if (rs.share_size <= 0 || rs.share_size > pkg::storage::segments::kMaxErasureShareSize) {
      return kUplinkError.Newf("bucket {}: erasure share size {} outside 1 to {}", name, rs.share_size,
                                    pkg::storage::segments::kMaxErasureShareSize);
    }

    pkg::storage::ec::Config ec_config;
    ec_config.memory_limit = uplink_cfg_.volatile_fields.max_memory.Int64();
    ec_config.clock = uplink_cfg_.volatile_fields.env.clock;
    ec_config.executor = uplink_cfg_.volatile_fields.env.executor;
    ec_config.fs = uplink_cfg_.volatile_fields.env.fs;
    auto ec = pkg::storage::ec::NewClient(tc_, ec_config);
    auto scheme = pkg::eestream::NewRSSchemeFor(rs.required_shares, rs.total_shares, rs.share_size);
    if (!scheme) return scheme.error();
    auto strategy = pkg::eestream::NewRedundancyStrategy(*scheme, rs.repair_shares, rs.optimal_shares);
    if (!strategy) return strategy.error();
    // The segment store receives data that is already encrypted and therefore larger than
    // segments_size. Its limit has to be the encrypted size, or a full segment would not fit. The
    // block size must have passed its check before it is used here.
    auto max_enc = pkg::encryption::CalcEncryptedSize(cfg.volatile_fields.segments_size.Int64(), {cipher, block_size});
    if (!max_enc) return max_enc.error();
    auto key = std::make_shared<const Key>(access->key);
    // Makes the bucket's segment store over whichever metainfo client it is given, so that the
    // normal store and the one for an already fetched segment differ in nothing else. It captures
    // by value because it lives on in streams_over after this call returns.
    auto segments_over = [ec, strategy = *strategy, max_inline = max_inline_size_.Int64(), max_enc = *max_enc](
                             std::shared_ptr<::kuvra::uplink::metainfo::Client> client) {
      return pkg::storage::segments::NewSegmentStore(std::move(client), ec, strategy, max_inline, max_enc);
    };
    auto segments = segments_over(metainfo_);
    auto stream_store = streams::NewStreamStore(segments, cfg.volatile_fields.segments_size.Int64(), key, block_size, cipher);
    if (!stream_store) return stream_store.error();
    // For an object that was just opened: gives a stream store whose metainfo client answers the
    // request for the last segment (index -1) with the pointer in fetched. Such a store suits that
    // one object, so DownloadRange makes it when needed and does not keep it.
    auto streams_over = std::make_shared<const StreamStoreOver>(
        [segments_over, client = metainfo_, segment_size = cfg.volatile_fields.segments_size.Int64(), key, block_size,
         cipher](const FetchedLastSegment& fetched) {
          return streams::NewStreamStore(segments_over(::kuvra::uplink::metainfo::WithFetchedSegment(
                                             client, fetched.bucket, fetched.encrypted_path, -1, fetched.pointer)),
                                         segment_size, key, block_size, cipher);
        });
    auto buckets =
        std::make_shared<CachingBucketStore>(pkg::storage::buckets::NewStore(*stream_store, configured_), bucket_cache_);
    auto db = kvmetainfo::New(metainfo_, buckets, *stream_store, segments, key, block_size, *strategy,
                              cfg.volatile_fields.segments_size.Int64());
    // The configuration handed out names the cipher and block size really in use, which may differ
    // from the record's. UploadObject takes its defaults from here, so the object's encryption
    // parameters agree with the stream store that encrypts it.
    BucketConfig used = cfg;
    used.encryption_parameters = {ToCipherSuite(cipher), block_size};
    if (generation != 0) {
      std::lock_guard g(opened_mu_);
      // Replaces an older entry for the name. db is copied here and moved only in the return
      // below; the other order would remember an empty pointer.
      opened_[name] = OpenedBucket{generation, used, record, db, *stream_store, streams_over, access->key};
    }
    return std::make_unique<Bucket>(used, record, std::move(db), *stream_store, streams_over);
  });
}

// Fetches the object's stream and copies its information into the ObjectMeta that the caller sees.
// The Object also takes the stream and, where the bucket can make use of it, the fetched last
// segment; both serve its first DownloadRange.
Result<std::unique_ptr<Object>> Bucket::OpenObject(const Context& ctx, const std::string& path) {
  using Out = std::unique_ptr<Object>;
  return mon.Trace("OpenObject", ctx, [&](const Context& ctx) -> Result<Out> {
    // The stream, not only its information: a download then reads the
    // segments without fetching the object's last segment again.
    std::optional<FetchedLastSegment> fetched;
    auto stream = metainfo_->GetObjectStream(ctx, bucket_.name, path, streams_over_ ? &fetched : nullptr);
    if (!stream) return stream.error();
    const std::optional<kuvra::Object> obj = (*stream)->Info();
    ObjectMeta m;
    m.bucket = obj->bucket.name;
    m.path = obj->path;
    m.is_prefix = obj->is_prefix;
    m.content_type = obj->content_type;
    m.metadata = obj->metadata;
    m.created = obj->created;
    m.modified = obj->modified;
    m.expires = obj->expires;
    m.size = obj->size;
    m.checksum = obj->checksum;
    m.etag = obj->etag;
    // These are the values the object was stored with. They can differ from the bucket's, since
    // UploadOptions may override them for a single upload.
    m.volatile_fields.encryption_parameters = {ToCipherSuite(obj->Encryption().cipher), obj->Encryption().block_size};
    m.volatile_fields.redundancy_scheme = obj->Redundancy();
    m.volatile_fields.segments_size = obj->fixed_segment_size;
    return std::make_unique<Object>(std::move(m), metainfo_, streams_, std::move(*stream), std::move(fetched),
                                    streams_over_);
  });
}

// Reads the start of the data first and lets its length choose the way: data that ends within 64
// KiB is stored by one Put on this thread, longer data is written through a pipe to an upload
// running beside it. On failure the error is returned and *stored stays untouched.
kuvra::Error Bucket::UploadObject(const Context& ctx, const std::string& path, io::Reader& data,
                                  const UploadOptions* opts, ObjectMeta* stored) {
  return mon.Trace("UploadObject", ctx, [&](const Context& ctx) -> kuvra::Error {
    UploadOptions o = opts ? *opts : UploadOptions{};
    auto& rs = o.volatile_fields.redundancy_scheme;
    const auto& brs = volatile_fields.redundancy_scheme;
    // Unset fields are taken from the bucket one by one, so options that set a single number keep
    // the bucket's values for the others.
    if (rs.algorithm == RedundancyAlgorithm::InvalidRedundancyAlgorithm) rs.algorithm = brs.algorithm;
    if (rs.optimal_shares == 0) rs.optimal_shares = brs.optimal_shares;
    if (rs.repair_shares == 0) rs.repair_shares = brs.repair_shares;
    if (rs.required_shares == 0) rs.required_shares = brs.required_shares;
    if (rs.share_size == 0) rs.share_size = brs.share_size;
    if (rs.total_shares == 0) rs.total_shares = brs.total_shares;
    auto& ep = o.volatile_fields.encryption_parameters;
    if (ep.cipher_suite == CipherSuite::EncUnspecified) ep.cipher_suite = encryption_parameters.cipher_suite;
    if (ep.block_size == 0) ep.block_size = encryption_parameters.block_size;

    kuvra::CreateObject create;
    create.content_type = o.content_type;
    create.metadata = o.metadata;
    create.expires = o.expires;
    // Assigns just the base-class part of create; the content type, metadata and expiry set above
    // stay as they are.
    static_cast<kuvra::RedundancyScheme&>(create) = rs;
    static_cast<kuvra::EncryptionScheme&>(create) = ep.ToEncryptionScheme();

    auto obj = metainfo_->CreateObject(ctx, name, path, create);
    if (!obj) return obj.error();
    auto ms = (*obj)->CreateStream(ctx);
    if (!ms) return ms.error();

    // The data's start, and whether it ended within it.
    io::Bytes head;
    bool ended = false;
    // Reads up to one byte more than the direct limit, because only that byte tells data of
    // exactly 65536 bytes from longer data. With full reads the buffer grows 4096, 8192, 16384,
    // 32768, 65536, 65537. If the last step meets the end, the data is stored directly; if it
    // yields a byte, the pipe is used.
    while (!ended && head.size() <= kDirectUploadSize) {
      const size_t have = head.size();
      head.resize(std::min<size_t>(kDirectUploadSize + 1, std::max<size_t>(2 * have, 4096)));
      io::ReadResult r = data.Read(io::ByteSpan(head).subspan(have));
      // Shrinks to the bytes really read before the error is looked at, so bytes that arrive
      // together with the end of the data are kept.
      head.resize(have + r.n);
      if (r.err == io::ErrEOF) {
        ended = true;
      } else if (r.err) {
        return r.err;  // nothing was stored
      }
    }
    std::string etag;
    std::optional<streams::Meta> put;
    if (ended) {
      // A small object goes to the stream store in one piece from this
      // thread: no pipe and no task of its own.
      if (o.etag) etag = o.etag();
      // The ETag was asked for above, after the data had been read to its end, and is encoded into
      // the metadata before Put, which stores data and metadata together.
      const kuvra::Object info = (*ms)->Info();
      pkg::pb::EncodeResult metadata = pkg::stream::EncodeMeta(info, etag);
      if (metadata.err) return metadata.err;
      io::BytesReader r(std::move(head));
      KUVRA_ASSIGN_OR_RETURN(put, streams_->Put(ctx, pkg::stream::StreamPath(info), info.bucket.path_cipher, r,
                                                metadata.bytes, info.expires));
    } else {
      // While the upload takes no data (a segment waiting for its piece
      // transfers), a little of the data is read on every few seconds into
      // a spool file of one segment, and of at least 16 MiB: at the
      // keep-alive's pace that lasts over two minutes of waiting.
      pkg::stream::SpoolOptions spool;
      spool.limit = std::max<int64_t>(volatile_fields.segments_size.Int64(), kMinBodySpool);
      spool.buffer = kBodyBuffer;
      if (o.give_up_when_stalled) spool.may_give_up = [] { return true; };
      // The upload takes over the stream here. From this point each way out goes through Abort or
      // Close.
      pkg::stream::Upload upload(ctx, std::move(*ms), streams_, std::move(spool));
      // The head has already been taken from data, so it must be written before the rest is
      // copied. If this write fails, nothing more is read, and its error is carried on in
      // copied.err to reach the same Abort as a failed copy.
      io::WriteResult w = upload.Write(head);
      std::vector<uint8_t> buf(w.err ? 0 : kBodyHandOff);
      io::CopyResult copied = w.err ? io::CopyResult{0, w.err} : io::CopyBuffer(upload, data, buf);
      // The ETag is asked for once the last byte has been copied and has to be set before Close,
      // which completes the upload. A failure to set it aborts the upload like a failed copy.
      if (!copied.err && o.etag) {
        etag = o.etag();
        copied.err = upload.SetETag(etag);
      }
      if (copied.err) {
        (void)upload.Abort(copied.err);  // the store's failure comes back through the pipe as copied.err
        return copied.err;
      }
      KUVRA_RETURN_IF_ERROR(upload.Close());
      // Read after Close has succeeded, as the stored stream's size and times are not settled
      // before the upload has finished.
      put = upload.Stored();
    }
    // Describes the new object from the options used and the result of the store, which spares the
    // caller an OpenObject. The stream's result has one time, so created and modified are equal.
    // If the upload reported no result, *stored is left alone.
    if (stored && put) {
      ObjectMeta m;
      m.bucket = name;
      m.path = path;
      m.content_type = o.content_type;
      m.metadata = o.metadata;
      m.created = put->modified;
      m.modified = put->modified;
      m.expires = put->expiration;
      m.size = put->size;
      m.etag = etag;
      m.volatile_fields.encryption_parameters = ep;
      m.volatile_fields.redundancy_scheme = rs;
      m.volatile_fields.segments_size = volatile_fields.segments_size.Int64();
      *stored = std::move(m);
    }
    return {};
  });
}

kuvra::Error Bucket::DeleteObject(const Context& ctx, const std::string& path) {
  return mon.Trace("DeleteObject", ctx, [&](const Context& ctx) -> kuvra::Error {
    return metainfo_->DeleteObject(ctx, bucket_.name, path);
  });
}

Result<ObjectList> Bucket::ListObjects(const Context& ctx, const ListOptions* opts) {
  return mon.Trace("ListObjects", ctx, [&](const Context& ctx) -> Result<ObjectList> {
    return metainfo_->ListObjects(ctx, bucket_.name, opts ? *opts : ListOptions{});
  });
}

// The first call uses the stream and segment pointer that OpenObject left in this object; later
// calls fetch the stream again and so see the object as it is then. The members are taken without
// a lock, so calls on one Object must not overlap.
Result<std::unique_ptr<io::ReadCloser>> Object::DownloadRange(const Context& ctx, int64_t offset, int64_t length) {
  std::unique_ptr<ReadOnlyStream> stream = std::move(stream_);
  std::shared_ptr<streams::Store> store = streams_;
  // The fetched pointer belongs to the stream from OpenObject and is used only together with it.
  // The store made from it replaces streams_ for this download alone.
  if (stream && fetched_ && streams_over_) {
    // The object's bytes are in the pointer that opening it fetched.
    KUVRA_ASSIGN_OR_RETURN(store, (*streams_over_)(*fetched_));
  }
  fetched_.reset();
  if (!stream) {
    auto ro = metainfo_db_->GetObjectStream(ctx, meta.bucket, meta.path);
    if (!ro) return ro.error();
    stream = std::move(*ro);
  }
  auto download = std::make_unique<pkg::stream::Download>(ctx, std::move(stream), std::move(store));
  // Positions the download before its first read; 0 counts the offset from the start of the
  // object. The length goes along so that the download knows how far the range reaches.
  pkg::stream::SeekResult pos = download->Seek(offset, 0, length);
  if (pos.err) return pos.err;
  // A length of -1 reads to the end of the object. Otherwise the reader is cut off after length
  // bytes: offset 65530 with length 20 yields bytes 65530 to 65549.
  if (length == -1) return std::unique_ptr<io::ReadCloser>(std::move(download));
  return internal::readcloser::LimitReadCloser(std::move(download), length);
}

}  // namespace kuvra::lib::uplink
