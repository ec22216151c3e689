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

kuvra::Error ApplyDefaults(const Context& ctx, Config& cfg) {
  auto& v = cfg.Volatile;
  if (!v.UseIdentity) {
    pkg::identity::NewCAOptions opts;
    opts.VersionNumber = v.IdentityVersion.Number;
    opts.Difficulty = 0;
    opts.Concurrency = 1;
    KUVRA_ASSIGN_OR_RETURN(auto ident, pkg::identity::NewFullIdentity(ctx, opts));
    v.UseIdentity = std::move(ident);
  }
  KUVRA_ASSIGN_OR_RETURN(IDVersion version, v.UseIdentity->Version());
  if (version.Number != v.IdentityVersion.Number) {
    return ErrVersion.Newf("`UseIdentity` version ({}) didn't match version in config ({})", version.Number,
                           v.IdentityVersion.Number);
  }
  if (v.MaxInlineSize.Int64() == 0) v.MaxInlineSize = internal::memory::Size(4 * 1024);
  if (v.MaxMemory.Int64() == 0) v.MaxMemory = internal::memory::Size(4 * kMiB);
  else if (v.MaxMemory.Int64() < 0) v.MaxMemory = internal::memory::Size(0);
  return {};
}

}  // namespace

Result<std::shared_ptr<Uplink>> NewUplink(const Context& ctx, const Config* cfg) {
  std::shared_ptr<Uplink> up(new Uplink());
  if (cfg) up->cfg_ = *cfg;
  KUVRA_RETURN_IF_ERROR(ApplyDefaults(ctx, up->cfg_));
  pkg::peertls::tlsopts::Config tls;
  tls.RevocationDBURL = "";
  tls.PeerCAWhitelistPath = up->cfg_.Volatile.TLS.PeerCAWhitelistPath;
  tls.UsePeerCAWhitelist = !up->cfg_.Volatile.TLS.SkipPeerCAWhitelist;
  tls.PeerIDVersions = "0";
  tls.Extensions.Revocation = false;
  tls.Extensions.WhitelistSignedLeaf = false;
  KUVRA_ASSIGN_OR_RETURN(auto opts, pkg::peertls::tlsopts::Options::NewOptions(*up->cfg_.Volatile.UseIdentity, tls));
  up->tc_ = pkg::transport::NewClientWithTimeout(opts, std::chrono::seconds(20));
  return up;
}

Result<std::shared_ptr<Project>> Uplink::OpenProject(const Context& ctx, const std::string& satelliteAddr,
                                                     const APIKey& apiKey, const ProjectOptions* opts) {
  return mon.Trace("OpenProject", ctx, [&](const Context& ctx) -> Result<std::shared_ptr<Project>> {
    auto metainfo = ::kuvra::uplink::metainfo::NewClient(ctx, tc_, satelliteAddr, apiKey.Serialize());
    if (!metainfo) return metainfo.error();
    auto scheme = pkg::eestream::NewRSSchemeFor(1, 1, 1);
    if (!scheme) return Error.Newf("failed to create erasure coding client: {}", scheme.error());
    auto strategy = pkg::eestream::NewRedundancyStrategy(*scheme, 1, 1);
    if (!strategy) return Error.Newf("failed to create redundancy strategy: {}", strategy.error());
    auto segments = pkg::storage::segments::NewSegmentStore(*metainfo, nullptr, *strategy, maxBucketMetaSize,
                                                            maxBucketMetaSize);
    std::shared_ptr<const Key> key =
        opts && opts->Volatile.EncryptionKey ? opts->Volatile.EncryptionKey : std::make_shared<const Key>();
    auto streamStore = streams::NewStreamStore(segments, maxBucketMetaSize, key, 1024, Cipher::AESGCM);
    if (!streamStore) return Error.Newf("failed to create stream store: {}", streamStore.error());
    const pkg::storage::buckets::Configured configured{
        ToCipher(opts ? opts->Volatile.PathCipher : CipherSuite::EncAESGCM),
        ToCipher(opts ? opts->Volatile.Encryption.CipherSuite : CipherSuite::EncAESGCM)};
    const auto ttl = cfg_.Volatile.BucketRecordTTL == std::chrono::nanoseconds::zero()
                         ? std::chrono::nanoseconds(kDefaultBucketRecordTTL)
                         : cfg_.Volatile.BucketRecordTTL;
    auto cache = std::make_shared<BucketCache>(ttl);
    auto buckets =
        std::make_shared<CachingBucketStore>(pkg::storage::buckets::NewStore(*streamStore, configured), cache);

    std::shared_ptr<Project> p(new Project());
    p->bucketCache_ = cache;
    p->encryption_ = opts ? opts->Volatile.Encryption : kuvra::EncryptionParameters{CipherSuite::EncAESGCM, 0};
    p->configured_ = configured;
    p->uplinkCfg_ = cfg_;
    p->tc_ = tc_;
    p->metainfo_ = *metainfo;
    p->project_ = kvmetainfo::NewProject(buckets, 1024, *strategy, 64 * kMiB);
    p->maxInlineSize_ = cfg_.Volatile.MaxInlineSize;
    p->encryptionKey_ = key;
    return p;
  });
}

Result<kuvra::Bucket> Project::CreateBucket(const Context& ctx, const std::string& name, const BucketConfig* cfg) {
  return mon.Trace("CreateBucket", ctx, [&](const Context& ctx) -> Result<kuvra::Bucket> {
    BucketConfig c = cfg ? *cfg : BucketConfig{};
    auto& rs = c.Volatile.RedundancyScheme;
    if (c.PathCipher == CipherSuite::EncUnspecified) c.PathCipher = defaultCipher;
    if (c.EncryptionParameters.CipherSuite == CipherSuite::EncUnspecified) {
      c.EncryptionParameters.CipherSuite = CipherSuite::EncAESGCM;
    }
    if (c.EncryptionParameters.BlockSize == 0) c.EncryptionParameters.BlockSize = 1024;
    if (rs.RequiredShares == 0) rs.RequiredShares = 29;
    if (rs.RepairShares == 0) rs.RepairShares = 35;
    if (rs.OptimalShares == 0) rs.OptimalShares = 80;
    if (rs.TotalShares == 0) rs.TotalShares = 95;
    if (rs.ShareSize == 0) rs.ShareSize = 1024;
    if (c.Volatile.SegmentsSize.Int64() == 0) c.Volatile.SegmentsSize = internal::memory::Size(64 * kMiB);

    const int32_t blockSize = c.EncryptionParameters.BlockSize;
    const int32_t stripe = static_cast<int32_t>(static_cast<uint32_t>(rs.ShareSize) * static_cast<uint32_t>(rs.RequiredShares));
    if (blockSize != -1 && (blockSize == 0 || stripe % blockSize != 0)) {
      return 
          Error.New("EncryptionParameters.BlockSize must be a multiple of RS ShareSize * RS RequiredShares");
    }
    kuvra::Bucket record;
    record.PathCipher = ToCipher(c.PathCipher);
    record.EncryptionParameters = c.EncryptionParameters;
    record.RedundancyScheme = rs;
    record.SegmentsSize = c.Volatile.SegmentsSize.Int64();
    return project_->CreateBucket(ctx, name, &record);
  });
}

kuvra::Error Project::DeleteBucket(const Context& ctx, const std::string& name) {
  return mon.Trace("DeleteBucket", ctx, [&](const Context& ctx) -> kuvra::Error {
    kuvra::Error err = project_->DeleteBucket(ctx, name);  // drops the record from the cache
    {
      std::lock_guard g(openedMu_);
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

Result<std::pair<kuvra::Bucket, BucketConfig>> Project::GetBucketInfo(const Context& ctx, const std::string& name) {
  return mon.Trace("GetBucketInfo", ctx, [&](const Context& ctx) -> Result<std::pair<kuvra::Bucket, BucketConfig>> {
    using Out = std::pair<kuvra::Bucket, BucketConfig>;
    auto b = project_->GetBucket(ctx, name);
    if (!b) return b.error();
    BucketConfig cfg;
    cfg.PathCipher = ToCipherSuite(b->PathCipher);
    cfg.EncryptionParameters = b->EncryptionParameters;
    cfg.Volatile.RedundancyScheme = b->RedundancyScheme;
    cfg.Volatile.SegmentsSize = internal::memory::Size(b->SegmentsSize);
    return Out{*b, cfg};
  });
}

Result<std::unique_ptr<Bucket>> Project::OpenBucket(const Context& ctx, const std::string& name,
                                                    const EncryptionAccess* access) {
  return mon.Trace("OpenBucket", ctx, [&](const Context& ctx) -> Result<std::unique_ptr<Bucket>> {
    if (access && !access->Key.IsZero()) {
      // Opened before, with a record still within its staleness budget.
      if (const uint64_t generation = bucketCache_->Generation(name); generation != 0) {
        std::lock_guard g(openedMu_);
        auto it = opened_.find(name);
        if (it != opened_.end() && it->second.generation == generation && it->second.key == access->Key) {
          const OpenedBucket& o = it->second;
          return std::make_unique<Bucket>(o.cfg, o.record, o.db, o.streams, o.streams_over);
        }
      }
    }
    auto info = GetBucketInfo(ctx, name);
    if (!info) return info.error();
    if (!access || access->Key.IsZero()) return Error.New("No encryption key chosen");
    const uint64_t generation = bucketCache_->Generation(name);
    const auto& [record, cfg] = *info;
    // Uploads use the configured cipher, never the record's; the record's
    // numbers are bounded before they size anything.
    const Cipher cipher = configured_.Data;
    const int32_t blockSize =
        encryption_.BlockSize != 0 ? encryption_.BlockSize : cfg.EncryptionParameters.BlockSize;
    const auto& rs = cfg.Volatile.RedundancyScheme;
    if (cipher != Cipher::Unencrypted && (blockSize <= 16 || blockSize > streams::kMaxEncryptionBlockSize)) {
      return Error.Newf("bucket {}: encryption block size {} outside 17 to {}", name, blockSize,
                                    streams::kMaxEncryptionBlockSize);
    }
    if (rs.ShareSize <= 0 || rs.ShareSize > pkg::storage::segments::kMaxErasureShareSize) {
      return Error.Newf("bucket {}: erasure share size {} outside 1 to {}", name, rs.ShareSize,
                                    pkg::storage::segments::kMaxErasureShareSize);
    }

    auto ec = pkg::storage::ec::NewClient(tc_, uplinkCfg_.Volatile.MaxMemory.Int64());
    auto scheme = pkg::eestream::NewRSSchemeFor(rs.RequiredShares, rs.TotalShares, rs.ShareSize);
    if (!scheme) return scheme.error();
    auto strategy = pkg::eestream::NewRedundancyStrategy(*scheme, rs.RepairShares, rs.OptimalShares);
    if (!strategy) return strategy.error();
    auto maxEnc = pkg::encryption::CalcEncryptedSize(cfg.Volatile.SegmentsSize.Int64(), {cipher, blockSize});
    if (!maxEnc) return maxEnc.error();
    auto key = std::make_shared<const Key>(access->Key);
    auto segments_over = [ec, strategy = *strategy, max_inline = maxInlineSize_.Int64(), max_enc = *maxEnc](
                             std::shared_ptr<::kuvra::uplink::metainfo::Client> client) {
      return pkg::storage::segments::NewSegmentStore(std::move(client), ec, strategy, max_inline, max_enc);
    };
    auto segments = segments_over(metainfo_);
    auto streamStore = streams::NewStreamStore(segments, cfg.Volatile.SegmentsSize.Int64(), key, blockSize, cipher);
    if (!streamStore) return streamStore.error();
    auto streams_over = std::make_shared<const StreamStoreOver>(
        [segments_over, client = metainfo_, segment_size = cfg.Volatile.SegmentsSize.Int64(), key, blockSize,
         cipher](const FetchedLastSegment& fetched) {
          return streams::NewStreamStore(segments_over(::kuvra::uplink::metainfo::WithFetchedSegment(
                                             client, fetched.bucket, fetched.encrypted_path, -1, fetched.pointer)),
                                         segment_size, key, blockSize, cipher);
        });
    auto buckets =
        std::make_shared<CachingBucketStore>(pkg::storage::buckets::NewStore(*streamStore, configured_), bucketCache_);
    auto db = kvmetainfo::New(metainfo_, buckets, *streamStore, segments, key, blockSize, *strategy,
                              cfg.Volatile.SegmentsSize.Int64());
    BucketConfig used = cfg;
    used.EncryptionParameters = {ToCipherSuite(cipher), blockSize};
    if (generation != 0) {
      std::lock_guard g(openedMu_);
      opened_[name] = OpenedBucket{generation, used, record, db, *streamStore, streams_over, access->Key};
    }
    return std::make_unique<Bucket>(used, record, std::move(db), *streamStore, streams_over);
  });
}

Result<std::unique_ptr<Object>> Bucket::OpenObject(const Context& ctx, const std::string& path) {
  using Out = std::unique_ptr<Object>;
  return mon.Trace("OpenObject", ctx, [&](const Context& ctx) -> Result<Out> {
    // The stream, not only its information: a download then reads the
    // segments without fetching the object's last segment again.
    std::optional<FetchedLastSegment> fetched;
    auto stream = metainfo_->GetObjectStream(ctx, bucket_.Name, path, streams_over_ ? &fetched : nullptr);
    if (!stream) return stream.error();
    const std::optional<kuvra::Object> obj = (*stream)->Info();
    ObjectMeta m;
    m.Bucket = obj->Bucket.Name;
    m.Path = obj->Path;
    m.IsPrefix = obj->IsPrefix;
    m.ContentType = obj->ContentType;
    m.Metadata = obj->Metadata;
    m.Created = obj->Created;
    m.Modified = obj->Modified;
    m.Expires = obj->Expires;
    m.Size = obj->Size;
    m.Checksum = obj->Checksum;
    m.ETag = obj->ETag;
    m.Volatile.EncryptionParameters = {ToCipherSuite(obj->Encryption().Cipher), obj->Encryption().BlockSize};
    m.Volatile.RedundancyScheme = obj->Redundancy();
    m.Volatile.SegmentsSize = obj->FixedSegmentSize;
    return std::make_unique<Object>(std::move(m), metainfo_, streams_, std::move(*stream), std::move(fetched),
                                    streams_over_);
  });
}

kuvra::Error Bucket::UploadObject(const Context& ctx, const std::string& path, io::Reader& data,
                                  const UploadOptions* opts, ObjectMeta* stored) {
  return mon.Trace("UploadObject", ctx, [&](const Context& ctx) -> kuvra::Error {
    UploadOptions o = opts ? *opts : UploadOptions{};
    auto& rs = o.Volatile.RedundancyScheme;
    const auto& brs = Volatile.RedundancyScheme;
    if (rs.Algorithm == RedundancyAlgorithm::InvalidRedundancyAlgorithm) rs.Algorithm = brs.Algorithm;
    if (rs.OptimalShares == 0) rs.OptimalShares = brs.OptimalShares;
    if (rs.RepairShares == 0) rs.RepairShares = brs.RepairShares;
    if (rs.RequiredShares == 0) rs.RequiredShares = brs.RequiredShares;
    if (rs.ShareSize == 0) rs.ShareSize = brs.ShareSize;
    if (rs.TotalShares == 0) rs.TotalShares = brs.TotalShares;
    auto& ep = o.Volatile.EncryptionParameters;
    if (ep.CipherSuite == CipherSuite::EncUnspecified) ep.CipherSuite = EncryptionParameters.CipherSuite;
    if (ep.BlockSize == 0) ep.BlockSize = EncryptionParameters.BlockSize;

    kuvra::CreateObject create;
    create.ContentType = o.ContentType;
    create.Metadata = o.Metadata;
    create.Expires = o.Expires;
    static_cast<kuvra::RedundancyScheme&>(create) = rs;
    static_cast<kuvra::EncryptionScheme&>(create) = ep.ToEncryptionScheme();

    auto obj = metainfo_->CreateObject(ctx, Name, path, create);
    if (!obj) return obj.error();
    auto ms = (*obj)->CreateStream(ctx);
    if (!ms) return ms.error();

    // The data's start, and whether it ended within it.
    io::Bytes head;
    bool ended = false;
    while (!ended && head.size() <= kDirectUploadSize) {
      const size_t have = head.size();
      head.resize(std::min<size_t>(kDirectUploadSize + 1, std::max<size_t>(2 * have, 4096)));
      io::ReadResult r = data.Read(io::ByteSpan(head).subspan(have));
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
      if (o.ETag) etag = o.ETag();
      const kuvra::Object info = (*ms)->Info();
      pkg::pb::EncodeResult metadata = pkg::stream::EncodeMeta(info, etag);
      if (metadata.err) return metadata.err;
      io::BytesReader r(std::move(head));
      KUVRA_ASSIGN_OR_RETURN(put, streams_->Put(ctx, pkg::stream::StreamPath(info), info.Bucket.PathCipher, r,
                                                metadata.bytes, info.Expires));
    } else {
      pkg::stream::Upload upload(ctx, std::move(*ms), streams_);
      io::WriteResult w = upload.Write(head);
      io::CopyResult copied = w.err ? io::CopyResult{0, w.err} : io::Copy(upload, data);
      if (!copied.err && o.ETag) {
        etag = o.ETag();
        copied.err = upload.SetETag(etag);
      }
      if (copied.err) {
        upload.Abort(copied.err);
        return copied.err;
      }
      KUVRA_RETURN_IF_ERROR(upload.Close());
      put = upload.Stored();
    }
    if (stored && put) {
      ObjectMeta m;
      m.Bucket = Name;
      m.Path = path;
      m.ContentType = o.ContentType;
      m.Metadata = o.Metadata;
      m.Created = put->Modified;
      m.Modified = put->Modified;
      m.Expires = put->Expiration;
      m.Size = put->Size;
      m.ETag = etag;
      m.Volatile.EncryptionParameters = ep;
      m.Volatile.RedundancyScheme = rs;
      m.Volatile.SegmentsSize = Volatile.SegmentsSize.Int64();
      *stored = std::move(m);
    }
    return {};
  });
}

kuvra::Error Bucket::DeleteObject(const Context& ctx, const std::string& path) {
  return mon.Trace("DeleteObject", ctx, [&](const Context& ctx) -> kuvra::Error {
    return metainfo_->DeleteObject(ctx, bucket_.Name, path);
  });
}

Result<ObjectList> Bucket::ListObjects(const Context& ctx, const ListOptions* opts) {
  return mon.Trace("ListObjects", ctx, [&](const Context& ctx) -> Result<ObjectList> {
    return metainfo_->ListObjects(ctx, bucket_.Name, opts ? *opts : ListOptions{});
  });
}

Result<std::unique_ptr<io::ReadCloser>> Object::DownloadRange(const Context& ctx, int64_t offset, int64_t length) {
  std::unique_ptr<ReadOnlyStream> stream = std::move(stream_);
  std::shared_ptr<streams::Store> store = streams_;
  if (stream && fetched_ && streams_over_) {
    // The object's bytes are in the pointer that opening it fetched.
    KUVRA_ASSIGN_OR_RETURN(store, (*streams_over_)(*fetched_));
  }
  fetched_.reset();
  if (!stream) {
    auto ro = metainfoDB_->GetObjectStream(ctx, Meta.Bucket, Meta.Path);
    if (!ro) return ro.error();
    stream = std::move(*ro);
  }
  auto download = std::make_unique<pkg::stream::Download>(ctx, std::move(stream), std::move(store));
  pkg::stream::SeekResult pos = download->Seek(offset, 0);
  if (pos.err) return pos.err;
  if (length == -1) return std::unique_ptr<io::ReadCloser>(std::move(download));
  return internal::readcloser::LimitReadCloser(std::move(download), length);
}

}  // namespace kuvra::lib::uplink
