#include "pkg/vemzagw/gateway.h"

#include <fmt/format.h>

#include <optional>

#include "pkg/kuvra/metainfo.h"
#include "pkg/vemzagw/convert.h"
#include "pkg/vemzagw/multipart.h"
#include "pkg/vemzagw/spool.h"
#include "platform/s3/auth/digest.h"
#include "platform/log/log.h"
#include "platform/metrics/metrics.h"
#include "platform/s3/errors.h"
#include "platform/strings/strings.h"

namespace kuvra::pkg::vemzagw {

namespace {

metrics::Scope& mon = metrics::Package("pkg/vemzagw");

// How long Shutdown waits for aborted multipart upload tasks to end.
constexpr auto kShutdownWait = std::chrono::seconds(10);

using lib::uplink::Bucket;
using lib::uplink::Object;

// Runs on every way out of an operation: closes what was opened (in reverse
// order of opening, by declaration order of the guards) and combines the
// close error into the operation's error.
class CloseGuard {
 public:
  // err is kept by reference and written at destruction, so it must be declared outside the
  // guard's block. Returning err from inside that block would copy it before the close had run and
  // lose a close error.
  CloseGuard(kuvra::Error& err, std::function<kuvra::Error()> close) : err_(err), close_(std::move(close)) {}
  // An empty close function is skipped. When the work succeeded but the close fails, the operation
  // ends with the close error.
  ~CloseGuard() {
    if (close_) err_ = errs::Combine(err_, close_());
  }
  // A copy would run the same close a second time.
  CloseGuard(const CloseGuard&) = delete;
  CloseGuard& operator=(const CloseGuard&) = delete;

 private:
  kuvra::Error& err_;
  std::function<kuvra::Error()> close_;
};

// Passes a reader's bytes through and hashes them with MD5: the ETag of an
// object stored from them.
class MD5Reader final : public io::Reader {
 public:
  explicit MD5Reader(io::Reader& r) : r_(r) {}
  // Hashes just the got.n bytes delivered, even if an error comes with them. A read of 3 bytes
  // into a 4096-byte buffer adds 3 bytes to the digest.
  io::ReadResult Read(io::ByteSpan buf) override {
    io::ReadResult got = r_.Read(buf);
    if (got.n > 0) md5_.Update(buf.data(), got.n);
    return got;
  }
  // The MD5 of everything read, in lower-case hex. Once.
  std::string Hex() { return platform::strings::HexEncode(md5_.Final()); }

 private:
  io::Reader& r_;
  s3::auth::Hash md5_{s3::auth::HashAlgo::kMD5};
};

// Passes a reader's bytes through; at its end, asks whether the bucket
// still exists, and answers NoSuchBucket in place of the end when it does
// not (or the error of the question), so that the upload stores nothing.
class BucketCheckedReader final : public io::Reader {
 public:
  BucketCheckedReader(io::Reader& r, std::function<Result<bool>()> exists, const std::string& bucket)
      : r_(r), exists_(std::move(exists)), bucket_(bucket) {}
  io::ReadResult Read(io::ByteSpan buf) override {
    if (checked_) return {0, checked_};
    io::ReadResult got = r_.Read(buf);
    if (!got.err || !got.err.Is(io::ErrEOF)) return got;
    auto there = exists_();
    if (!there) checked_ = there.error();
    else if (!*there) checked_ = ErrBucketNotFound.Newf("bucket \"{}\" was deleted during the upload", bucket_);
    if (checked_) return {got.n, checked_};
    return got;
  }

 private:
  io::Reader& r_;
  std::function<Result<bool>()> exists_;
  const std::string& bucket_;
  kuvra::Error checked_;
};

}  // namespace

Gateway::Gateway(std::shared_ptr<lib::uplink::Project> project_, std::shared_ptr<const Key> root_key,
                 CipherSuite path_cipher, EncryptionParameters encryption_, RedundancyScheme redundancy_,
                 internal::memory::Size segment_size, const GatewayOptions& options)
    : project(std::move(project_)),
      root_enc_key(std::move(root_key)),
      path_cipher(path_cipher),
      encryption(encryption_),
      redundancy(redundancy_),
      segment_size(segment_size),
      multipart(std::make_shared<MultipartUploads>(options.multipart_idle, options.max_pending_uploads,
                                                   options.env.GetClock())),
      key_locks(NewKeyLocks(options.writer_wait, options.env.GetClock())),
      bucket_writes(NewBucketWrites()),
      spool(NewSpool(options.spool_dir, options.spool_size, options.env.GetFileSystem())),
      upload_tasks(std::make_shared<platform::env::TaskPool>(options.max_pending_uploads)),
      listings(std::make_shared<s3::ListingCache>(static_cast<size_t>(std::max<int64_t>(0, options.listing_cache_size)))) {}

// The credentials are ignored: each layer works with the gateway's own project and root key.
// shared_from_this needs the Gateway to be owned by a shared_ptr, which NewKuvraGateway provides.
s3::NewLayerResult Gateway::NewGatewayLayer(const s3::Credentials&) {
  return {std::make_shared<GatewayLayer>(shared_from_this()), {}};
}

std::shared_ptr<Gateway> NewKuvraGateway(std::shared_ptr<lib::uplink::Project> project, const Key& root_key,
                                         CipherSuite path_cipher, EncryptionParameters encryption,
                                         RedundancyScheme redundancy, internal::memory::Size segment_size,
                                         const GatewayOptions& options) {
  return std::make_shared<Gateway>(std::move(project), std::make_shared<const Key>(root_key), path_cipher,
                                   encryption, redundancy, segment_size, options);
}

std::function<Result<KeyLock>()> GatewayLayer::KeyLocker(const std::string& bucket, const std::string& object) const {
  return [locks = gateway_->key_locks, bucket, object] { return locks->Lock(bucket, object); };
}

Result<std::unique_ptr<Bucket>> GatewayLayer::OpenBucket(const Context& ctx, const std::string& bucket) {
  lib::uplink::EncryptionAccess access;
  access.key = *gateway_->root_enc_key;
  auto b = gateway_->project->OpenBucket(ctx, bucket, &access);
  if (!b) return ConvertError(b.error(), bucket, "");
  return std::move(*b);
}

kuvra::Error GatewayLayer::Shutdown(const Context& ctx) {
  // Inside the lambda, ctx is the context Trace passes in and hides the outer one, so the calls
  // below use the traced context. The other traced methods follow the same pattern.
  return mon.Trace("Shutdown", ctx, [&](const Context& ctx) -> kuvra::Error {
    // Pending multipart uploads end here: their object uploads are aborted, so
    // nothing half-sent is committed, and their tasks are given a bounded time
    // to wind down before the process goes.
    auto running = gateway_->multipart->AbortAll(kGatewayError.New("the gateway is shutting down"));
    // One deadline covers the whole loop: three slow uploads get 10 seconds together, not 30.
    auto [wait_ctx, cancel] = context::WithTimeout(ctx, kShutdownWait);
    kuvra::Error err;
    for (auto& upload : running) {
      if (!upload->done.Get(wait_ctx)) {
        err = kGatewayError.Newf("{} multipart upload(s) still winding down at shutdown", running.size());
        break;
      }
    }
    cancel();
    return err;
  });
}

// No figures are gathered: the answer is an empty record.
s3::StorageInfo GatewayLayer::StorageInfo(const Context&) { return {}; }

kuvra::Error GatewayLayer::MakeBucketWithLocation(const Context& ctx, const std::string& bucket,
                                                  const std::string&) {
  return mon.Trace("MakeBucketWithLocation", ctx, [&](const Context& ctx) -> kuvra::Error {
    auto info = gateway_->project->GetBucketInfo(ctx, bucket);
    if (info) return s3::BucketAlreadyExists(bucket);
    if (!ErrBucketNotFound.Has(info.error())) return ConvertError(info.error(), bucket, "");
    lib::uplink::BucketConfig cfg;
    cfg.path_cipher = gateway_->path_cipher;
    cfg.encryption_parameters = gateway_->encryption;
    cfg.volatile_fields.redundancy_scheme = gateway_->redundancy;
    cfg.volatile_fields.segments_size = gateway_->segment_size;
    auto created = gateway_->project->CreateBucket(ctx, bucket, &cfg);
    return created ? kuvra::Error() : created.error();
  });
}

Result<s3::BucketInfo> GatewayLayer::GetBucketInfo(const Context& ctx, const std::string& bucket) {
  return mon.Trace("GetBucketInfo", ctx, [&](const Context& ctx) -> Result<s3::BucketInfo> {
    auto info = gateway_->project->GetBucketInfo(ctx, bucket);
    if (!info) return Result<s3::BucketInfo>(ConvertError(info.error(), bucket, ""));
    return Result<s3::BucketInfo>(s3::BucketInfo{info->first.name, info->first.created.ToSystem()});
  });
}

Result<std::vector<s3::BucketInfo>> GatewayLayer::ListBuckets(const Context& ctx) {
  return mon.Trace("ListBuckets", ctx, [&](const Context& ctx) -> Result<std::vector<s3::BucketInfo>> {
    std::vector<s3::BucketInfo> out;
    BucketListOptions opts;
    opts.direction = ListDirection::After;
    // Follows the pages by name: a page ending in "b" that reports more makes the next call start
    // after "b". A failing page fails the whole listing, so a partial list is never returned as a
    // complete one.
    for (;;) {
      auto page = gateway_->project->ListBuckets(ctx, &opts);
      if (!page) return Result<std::vector<s3::BucketInfo>>(page.error());
      for (const auto& b : page->items) out.push_back({b.name, b.created.ToSystem()});
      if (!page->more) break;
      // A page that claims more but holds nothing gives no cursor to go on
      // from; asking again would loop forever.
      if (page->items.empty()) {
        return Result<std::vector<s3::BucketInfo>>(kGatewayError.New("bucket listing reported more buckets but gave none"));
      }
      opts.cursor = page->items.back().name;
    }
    return Result<std::vector<s3::BucketInfo>>(std::move(out));
  });
}

Result<bool> GatewayLayer::BucketIsEmpty(const Context& ctx, const std::string& bucket) {
  kuvra::Error err;
  bool empty = false;
  auto b = OpenBucket(ctx, bucket);
  if (!b) return b.error();
  {
    CloseGuard close_bucket(err, [&] { return (*b)->Close(); });
    ListOptions opts;
    opts.recursive = true;
    opts.direction = ListDirection::After;
    opts.limit = 1;
    auto list = (*b)->ListObjects(ctx, &opts);
    if (!list) err = ConvertError(list.error(), bucket, "");
    // A page without items that still reports more is not empty.
    else empty = list->items.empty() && !list->more;
  }
  if (err) return err;
  return empty;
}

Result<bool> GatewayLayer::BucketExists(const Context& ctx, const std::string& bucket) {
  // Listings are never answered from the bucket cache: the first name from
  // this one on is it, when it exists.
  BucketListOptions opts;
  opts.cursor = bucket;
  opts.direction = ListDirection::Forward;
  opts.limit = 2;
  auto page = gateway_->project->ListBuckets(ctx, &opts);
  if (!page) return page.error();
  for (const auto& b : page->items) {
    if (b.name == bucket) return true;
  }
  return false;
}

kuvra::Error GatewayLayer::DeleteBucket(const Context& ctx, const std::string& bucket) {
  return mon.Trace("DeleteBucket", ctx, [&](const Context& ctx) -> kuvra::Error {
    // A PUT or copy into the bucket whose body is still arriving keeps it;
    // writes that start meanwhile wait for the delete to end.
    auto deleting = gateway_->bucket_writes->Delete(bucket);
    if (!deleting) return s3::BucketNotEmpty(bucket);
    auto empty = BucketIsEmpty(ctx, bucket);
    if (!empty) return empty.error();
    if (!*empty) return s3::BucketNotEmpty(bucket);
    // So does a multipart upload that has received a part; pending uploads
    // without one are aborted.
    if (!gateway_->multipart->ClaimBucket(bucket)) return s3::BucketNotEmpty(bucket);
    return ConvertError(gateway_->project->DeleteBucket(ctx, bucket), bucket, "");
  });
}

namespace {

// The most entries one satellite listing call is asked for (the most it
// gives).
constexpr int kLevelPage = 1000;

// The directory levels of one opened bucket, read through the project API's
// listing of one level, page by page until it reports no more. Names come
// back in the store's order (that of the encrypted names). Used by one
// request's task.
class BucketLevels final : public s3::LevelReader {
 public:
  // Both arguments are kept as references, so the opened bucket and the name must outlive this
  // reader, as they do in listKeyOrder.
  BucketLevels(Bucket& b, const std::string& bucket) : b_(b), bucket_(bucket) {}

  Result<std::vector<s3::LevelEntry>> ReadLevel(const Context& ctx, const std::string& dir) override {
    std::vector<s3::LevelEntry> out;
    ListOptions opts;
    opts.prefix = dir;  // the store drops one trailing "/": "a//" lists the directory "a/"
    opts.recursive = false;
    opts.direction = ListDirection::After;
    opts.limit = kLevelPage;
    for (;;) {
      auto list = b_.ListObjects(ctx, &opts);
      // A directory whose encrypted path is longer than the satellite keeps
      // holds nothing.
      if (!list && uplink::metainfo::ErrPathTooLong.Has(list.error())) return out;
      if (!list) return ConvertError(list.error(), bucket_, "");
      for (const auto& item : list->items) {
        s3::LevelEntry e;
        e.name = dir + item.path;
        e.is_dir = item.is_prefix;
        if (e.is_dir) {
          if (e.name.empty() || e.name.back() != '/') e.name.push_back('/');
        } else {
          e.info = ObjectInfoFromListed(item, e.name);
        }
        out.push_back(std::move(e));
      }
      if (!list->more) return out;
      // A page that claims more but gives no new cursor would be asked for
      // again and again.
      if (list->items.empty() || list->items.back().path == opts.cursor) {
        return kGatewayError.New("directory listing reported more entries but gave no new one");
      }
      opts.cursor = list->items.back().path;
    }
  }

 private:
  Bucket& b_;
  const std::string& bucket_;
};

}  // namespace

Result<s3::KeyOrderPage> GatewayLayer::ListKeyOrder(const Context& ctx, const std::string& bucket,
                                                    const s3::KeyOrderRequest& req) {
  KUVRA_ASSIGN_OR_RETURN(std::unique_ptr<Bucket> b, OpenBucket(ctx, bucket));
  BucketLevels levels(*b, bucket);
  auto page = s3::ListKeyOrder(ctx, levels, req, gateway_->listings.get(), bucket);
  kuvra::Error closed = b->Close();
  if (!page) return errs::Combine(page.error(), closed);
  if (closed) return closed;
  return page;
}

Result<s3::ListObjectsInfo> GatewayLayer::ListObjects(const Context& ctx, const std::string& bucket,
                                                      const std::string& prefix, const std::string& marker,
                                                      const std::string& delimiter, int max_keys) {
  return mon.Trace("ListObjects", ctx, [&](const Context& ctx) -> Result<s3::ListObjectsInfo> {
    KUVRA_ASSIGN_OR_RETURN(s3::KeyOrderRequest req, ListRequestV1(prefix, marker, delimiter, max_keys));
    KUVRA_ASSIGN_OR_RETURN(s3::KeyOrderPage page, ListKeyOrder(ctx, bucket, req));
    return ListObjectsInfoFromPage(std::move(page));
  });
}

Result<s3::ListObjectsV2Info> GatewayLayer::ListObjectsV2(const Context& ctx, const std::string& bucket,
                                                          const std::string& prefix,
                                                          const std::string& continuation_token,
                                                          const std::string& delimiter, int max_keys, bool,
                                                          const std::string& start_after) {
  return mon.Trace("ListObjectsV2", ctx, [&](const Context& ctx) -> Result<s3::ListObjectsV2Info> {
    KUVRA_ASSIGN_OR_RETURN(s3::KeyOrderRequest req,
                           ListRequestV2(prefix, continuation_token, delimiter, max_keys, start_after));
    KUVRA_ASSIGN_OR_RETURN(s3::KeyOrderPage page, ListKeyOrder(ctx, bucket, req));
    return ListObjectsV2InfoFromPage(std::move(page), continuation_token);
  });
}

namespace {

// Writes the bytes [start_offset, start_offset+length) of the opened object
// o (length -1: up to the end) to writer.
kuvra::Error ReadOpened(const Context& ctx, Object& o, const std::string& bucket, const std::string& object,
                        int64_t start_offset, int64_t length, io::Writer& writer) {
  const int64_t size = o.meta.size;
  KUVRA_RETURN_IF_ERROR(CheckDownloadRange(start_offset, length, size));
  auto rd = o.DownloadRange(ctx, start_offset, length);
  if (!rd) return ConvertError(rd.error(), bucket, object);
  io::CopyResult copied = io::Copy(writer, **rd);
  kuvra::Error closed = (*rd)->Close();
  if (closed && !copied.err && (length < 0 ? copied.n == size - start_offset : copied.n == length)) {
    // Every byte went out: closing a ranged read cancels the piece downloads
    // it no longer needs, which report their cancellation. Failing now would
    // only cut a complete answer short.
    log::L().Named("vemzagw").Debug("download closed with an error after a complete read", log::Err(closed));
    return {};
  }
  return errs::Combine(copied.err, closed);
}

// An object of the gateway opened for one GET or HEAD: the bucket and the
// object stay open until the reader goes.
class OpenedObject final : public s3::ObjectReader {
 public:
  OpenedObject(s3::ObjectInfo object_info, std::unique_ptr<Bucket> b, std::unique_ptr<Object> o, std::string bucket,
               std::string object)
      : ObjectReader(std::move(object_info)),
        b_(std::move(b)),
        o_(std::move(o)),
        bucket_(std::move(bucket)),
        object_(std::move(object)) {}
  ~OpenedObject() override {
    kuvra::Error object_err = o_->Close();  // the object before its bucket
    if (kuvra::Error err = errs::Combine(object_err, b_->Close())) {
      log::L().Named("vemzagw").Warn("object reader closed with an error", log::Err(err));
    }
  }

  kuvra::Error Read(const Context& ctx, int64_t start_offset, int64_t length, io::Writer& writer) override {
    // Traced under the same name as GatewayLayer::GetObject, so reads on both paths appear
    // together.
    return mon.Trace("GetObject", ctx, [&](const Context& ctx) -> kuvra::Error {
      return ReadOpened(ctx, *o_, bucket_, object_, start_offset, length, writer);
    });
  }

 private:
  std::unique_ptr<Bucket> b_;
  std::unique_ptr<Object> o_;
  std::string bucket_, object_;
};

}  // namespace

kuvra::Error GatewayLayer::GetObject(const Context& ctx, const std::string& bucket, const std::string& object,
                                     int64_t start_offset, int64_t length, io::Writer& writer, const std::string&) {
  return mon.Trace("GetObject", ctx, [&](const Context& ctx) -> kuvra::Error {
    kuvra::Error err;
    KUVRA_ASSIGN_OR_RETURN(std::unique_ptr<Bucket> b, OpenBucket(ctx, bucket));
    {
      CloseGuard close_bucket(err, [&] { return b->Close(); });
      auto o = b->OpenObject(ctx, object);
      if (!o) {
        err = ConvertError(o.error(), bucket, object);
      } else {
        CloseGuard close_object(err, [&] { return (*o)->Close(); });
        err = ReadOpened(ctx, **o, bucket, object, start_offset, length, writer);
      }
    }
    return err;
  });
}

Result<s3::ObjectInfo> GatewayLayer::GetObjectInfo(const Context& ctx, const std::string& bucket,
                                                   const std::string& object) {
  return mon.Trace("GetObjectInfo", ctx, [&](const Context& ctx) -> Result<s3::ObjectInfo> {
    // Opening the object already yields its metadata, so no download is started. The reader's
    // destructor closes the object and the bucket on return.
    KUVRA_ASSIGN_OR_RETURN(std::unique_ptr<s3::ObjectReader> opened, OpenObjectReader(ctx, bucket, object));
    return std::move(opened->info);
  });
}

Result<std::unique_ptr<s3::ObjectReader>> GatewayLayer::OpenObjectReader(const Context& ctx, const std::string& bucket,
                                                                         const std::string& object) {
  using Out = std::unique_ptr<s3::ObjectReader>;
  return mon.Trace("OpenObjectReader", ctx, [&](const Context& ctx) -> Result<Out> {
    KUVRA_ASSIGN_OR_RETURN(std::unique_ptr<Bucket> b, OpenBucket(ctx, bucket));
    auto o = b->OpenObject(ctx, object);
    if (!o) {
      (void)b->Close();
      return ConvertError(o.error(), bucket, object);
    }
    s3::ObjectInfo info = ObjectInfoFromMeta((*o)->meta);
    return Out(std::make_unique<OpenedObject>(std::move(info), std::move(b), std::move(*o), bucket, object));
  });
}

Result<s3::ObjectInfo> GatewayLayer::PutObject(const Context& ctx, const std::string& bucket,
                                               const std::string& object, s3::HashReader& data,
                                               s3::Metadata metadata) {
  return mon.Trace("PutObject", ctx, [&](const Context& ctx) -> Result<s3::ObjectInfo> {
    lib::uplink::UploadOptions opts;
    if (auto it = metadata.find("content-type"); it != metadata.end()) {
      opts.content_type = it->second;
      metadata.erase(it);
    }
    opts.metadata = std::move(metadata);
    // The body's MD5 is known once it has been read to its end.
    opts.etag = [&data] { return data.MD5Hex(); };
    // While the upload waits, a little of its body is read on every few
    // seconds into a spool that lasts minutes at that pace; an upload
    // whose spool is full for 3 s before its first commit gives up, and
    // the client reads 503 SlowDown instead of a reset.
    opts.give_up_when_stalled = true;
    auto writing = gateway_->bucket_writes->Write(bucket);
    auto key = gateway_->key_locks->Lock(bucket, object);
    if (!key) return Result<s3::ObjectInfo>(key.error());
    return PutObjectFrom(ctx, bucket, object, data, opts);
  });
}

Result<s3::ObjectInfo> GatewayLayer::PutObjectFrom(const Context& ctx, const std::string& bucket,
                                                   const std::string& object, io::Reader& data,
                                                   const lib::uplink::UploadOptions& opts) {
  return mon.Trace("putObject", ctx, [&](const Context& ctx) -> Result<s3::ObjectInfo> {
    using R = Result<s3::ObjectInfo>;
    kuvra::Error err;
    auto b = OpenBucket(ctx, bucket);
    if (!b) return R(b.error());
    s3::ObjectInfo info;
    {
      CloseGuard close_bucket(err, [&] { return (*b)->Close(); });
      lib::uplink::ObjectMeta stored;
      BucketCheckedReader checked(data, [&] { return BucketExists(ctx, bucket); }, bucket);
      err = ConvertError((*b)->UploadObject(ctx, object, checked, &opts, &stored), bucket, "");
      if (!err) info = ObjectInfoFromMeta(stored);
    }
    if (err) return R(err);
    return R(std::move(info));
  });
}

Result<s3::ObjectInfo> GatewayLayer::CopyObject(const Context& ctx, const std::string& src_bucket,
                                                const std::string& src_object, const std::string& dst_bucket,
                                                const std::string& dst_object, const s3::ObjectInfo& src_info,
                                                s3::MetadataDirective directive) {
  using R = Result<s3::ObjectInfo>;
  return mon.Trace("CopyObject", ctx, [&](const Context& ctx) -> R {
    if (src_bucket == dst_bucket && src_object == dst_object) {
      // The upload replaces the object at its path before the source's lazily
      // read segments are fetched: a copy onto itself would lose the object.
      return R(s3::apierror::Make(
          {"InvalidRequest", "This gateway cannot copy an object onto itself.", 400}));
    }
    auto writing = gateway_->bucket_writes->Write(dst_bucket);
    // The source is held too, so that it is not replaced while it is read.
    auto keys = gateway_->key_locks->LockAll({{src_bucket, src_object}, {dst_bucket, dst_object}});
    if (!keys) return R(keys.error());
    kuvra::Error err;
    auto b = OpenBucket(ctx, src_bucket);
    if (!b) return R(b.error());
    s3::ObjectInfo info;
    {
      CloseGuard close_bucket(err, [&] { return (*b)->Close(); });
      auto o = (*b)->OpenObject(ctx, src_object);
      if (!o) {
        err = ConvertError(o.error(), src_bucket, src_object);
      } else {
        CloseGuard close_object(err, [&] { return (*o)->Close(); });
        auto rd = (*o)->DownloadRange(ctx, 0, -1);
        if (!rd) {
          err = ConvertError(rd.error(), src_bucket, src_object);
        } else {
          CloseGuard close_reader(err, [&] { return (*rd)->Close(); });
          const auto& meta = (*o)->meta;
          lib::uplink::UploadOptions opts;
          opts.content_type = meta.content_type;
          opts.metadata = meta.metadata;
          if (directive == s3::MetadataDirective::kReplace) {
            // The request's metadata, as the framework put it into src_info.
            opts.content_type = src_info.content_type;
            opts.metadata = src_info.user_defined;
            opts.metadata.erase("content-type");
          }
          opts.expires = meta.expires;
          opts.volatile_fields.encryption_parameters = meta.volatile_fields.encryption_parameters;
          opts.volatile_fields.redundancy_scheme = meta.volatile_fields.redundancy_scheme;
          // The copy is stored in one piece: its ETag is the MD5 of its bytes.
          MD5Reader hashed(**rd);
          opts.etag = [&hashed] { return hashed.Hex(); };
          auto put = PutObjectFrom(ctx, dst_bucket, dst_object, hashed, opts);
          if (!put) err = put.error();
          else info = std::move(*put);
        }
      }
    }
    if (err) return R(err);
    return R(std::move(info));
  });
}

kuvra::Error GatewayLayer::DeleteObject(const Context& ctx, const std::string& bucket, const std::string& object) {
  return mon.Trace("DeleteObject", ctx, [&](const Context& ctx) -> kuvra::Error {
    auto key = gateway_->key_locks->Lock(bucket, object);
    if (!key) return key.error();
    kuvra::Error err;
    auto b = OpenBucket(ctx, bucket);
    if (!b) return b.error();
    {
      CloseGuard close_bucket(err, [&] { return (*b)->Close(); });
      err = ConvertError((*b)->DeleteObject(ctx, object), bucket, object);
    }
    return err;
  });
}

}  // namespace kuvra::pkg::vemzagw
