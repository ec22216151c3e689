/*
 * Stores bucket records and hands out, for one bucket, an object store whose paths start with the
 * bucket's name. Two kinds of object store sit on the same stream store: one with unencrypted
 * paths, which holds the records, and one built by each GetObjectStore call with the path cipher
 * that the record names. Put turns a record into texts with EncodeMeta, and Get and List turn them
 * back with ConvertMeta. Get then also checks the ciphers, and GetObjectStore goes through Get, so
 * a bucket needs an acceptable record before its objects can be reached.
 */
#include "pkg/storage/buckets/store.h"

#include "pkg/encryption/encryption.h"
#include "platform/metrics/metrics.h"
#include "storage/storage.h"

namespace kuvra::pkg::storage::buckets {
namespace {

metrics::Scope& mon = metrics::Package("pkg/storage/buckets");

// Adds ErrBucketNotFound around a missing-key error and passes anything else on unchanged,
// including the empty error of a successful call, which is why Delete can return straight through
// it. The key error stays inside, so ErrKeyNotFound.Has still matches the result.
kuvra::Error BucketNotFound(const kuvra::Error& err) {
  if (::kuvra::storage::ErrKeyNotFound.Has(err)) return ErrBucketNotFound.Wrap(err);
  return err;
}

// Prefixes the bucket name to every path of one bucket's objects.
class PrefixedObjStore final : public objects::Store {
 public:
  PrefixedObjStore(std::shared_ptr<objects::Store> store, std::string prefix)
      : store_(std::move(store)), prefix_(std::move(prefix)) {}

  kuvra::Error Delete(const Context& ctx, const std::string& path) override {
    return mon.Trace("prefixedObjStore.Delete", ctx, [&](const Context& ctx) -> kuvra::Error {
      // An empty path would otherwise become "bkt/", which names no object in the bucket.
      if (path.empty()) return ErrNoPath.New();
      return store_->Delete(ctx, prefix_ + "/" + path);
    });
  }
  Result<objects::GetResult> Get(const Context& ctx, const std::string& path) override {
    return mon.Trace("prefixedObjStore.Get", ctx, [&](const Context& ctx) -> Result<objects::GetResult> {
      if (path.empty()) return ErrNoPath.New();
      return store_->Get(ctx, prefix_ + "/" + path);
    });
  }
  Result<objects::ListResult> List(const Context& ctx, const std::string& prefix, const std::string& start_after,
                                   const std::string& end_before, bool recursive, int64_t limit,
                                   uint32_t meta_flags) override {
    return mon.Trace("prefixedObjStore.List", ctx, [&](const Context& ctx) -> Result<objects::ListResult> {
      // An empty prefix is allowed here, unlike an empty path in the other methods, and lists
      // below "bkt/". start_after and end_before are passed on without the bucket name.
      return store_->List(ctx, prefix_ + "/" + prefix, start_after, end_before, recursive, limit, meta_flags);
    });
  }
  Result<objects::Meta> Meta(const Context& ctx, const std::string& path) override {
    return mon.Trace("prefixedObjStore.Meta", ctx, [&](const Context& ctx) -> Result<objects::Meta> {
      if (path.empty()) return ErrNoPath.New();
      return store_->Meta(ctx, prefix_ + "/" + path);
    });
  }
  Result<objects::Meta> Put(const Context& ctx, const std::string& path, io::Reader& data,
                            const objects::SerializableMeta& metadata, Time expiration) override {
    return mon.Trace("prefixedObjStore.Put", ctx, [&](const Context& ctx) -> Result<objects::Meta> {
      // Refused before data is handed on, so the caller's reader is still unread after this error.
      if (path.empty()) return ErrNoPath.New();
      return store_->Put(ctx, prefix_ + "/" + path, data, metadata, expiration);
    });
  }

 private:
  std::shared_ptr<objects::Store> store_;
  // The bucket name without a trailing slash; the methods add the separator.
  std::string prefix_;
};

}  // namespace

// Members are initialised in the order of their declaration, so store_ is built while stream still
// holds its pointer, and only then is stream moved from. Declaring stream_ first would leave
// NewStore with an emptied pointer.
BucketStore::BucketStore(std::shared_ptr<streams::Store> stream, Configured configured)
    : store_(objects::NewStore(stream, Cipher::Unencrypted)), stream_(std::move(stream)), configured_(configured) {}

std::shared_ptr<BucketStore> NewStore(std::shared_ptr<streams::Store> stream, Configured configured) {
  return std::make_shared<BucketStore>(std::move(stream), configured);
}

// The path cipher is checked first, so a record that fails on both counts reports only its paths.
kuvra::Error CheckRecordCiphers(const std::string& bucket, const buckets::Meta& m, const Configured& configured) {
  if (kuvra::Error err = streams::CheckStoredCipher(m.path_encryption_type, configured.path)) {
    return encryption::ErrInvalidConfig.Newf("bucket {}: path encryption: {}", bucket, err.Message());
  }
  // Only Unencrypted is refused. A record without "default-enc-type" decodes to Invalid and passes
  // this test.
  if (m.encryption_scheme.cipher == Cipher::Unencrypted && configured.data != Cipher::Unencrypted) {
    return encryption::ErrInvalidConfig.Newf(
        "bucket {}: data encryption: the record names no encryption, but encryption type {} is configured", bucket,
        static_cast<unsigned>(configured.data));
  }
  return {};
}

// The time of creation is left out, since ConvertMeta takes it from the stored object. Counts keep
// their sign, so -5 is written as "-5". The keys must stay equal to those in ConvertMeta's table,
// which skips a key it does not find without an error.
std::map<std::string, std::string> EncodeMeta(const buckets::Meta& meta) {
  const auto& rs = meta.redundancy_scheme;
  return {
      {"path-enc-type", std::to_string(static_cast<unsigned>(meta.path_encryption_type))},
      {"default-seg-size", std::to_string(meta.segments_size)},
      {"default-enc-type", std::to_string(static_cast<unsigned>(meta.encryption_scheme.cipher))},
      {"default-enc-blksz", std::to_string(meta.encryption_scheme.block_size)},
      {"default-rs-algo", std::to_string(static_cast<unsigned>(rs.algorithm))},
      {"default-rs-sharsz", std::to_string(rs.share_size)},
      {"default-rs-reqd", std::to_string(rs.required_shares)},
      {"default-rs-repair", std::to_string(rs.repair_shares)},
      {"default-rs-optim", std::to_string(rs.optimal_shares)},
      {"default-rs-total", std::to_string(rs.total_shares)},
  };
}

Result<buckets::Meta> ConvertMeta(const objects::Meta& m) {
  buckets::Meta out;
  out.created = m.modified;
  // These two stay when a record lacks the entry: paths then count as encrypted, and Invalid tells
  // a missing data cipher from a stored 0.
  out.path_encryption_type = Cipher::AESGCM;
  out.encryption_scheme.cipher = Cipher::Invalid;
  const auto& ud = m.serializable.user_defined();
  // bits limits what parses and may be wider than the field that is set. For "path-enc-type" it is
  // 16 while the cipher keeps 8 bits: "257" parses and becomes 1 (AESGCM), "70000" fails.
  struct Field {
    const char* key;
    int bits;
    std::function<void(int64_t)> set;
  };
  auto& rs = out.redundancy_scheme;
  // The setters refer to out and rs, so the table must not outlive this call. Its order decides
  // which of several bad entries is reported.
  const Field fields[] = {
      {"path-enc-type", 16, [&](int64_t v) { out.path_encryption_type = static_cast<Cipher>(static_cast<uint8_t>(v)); }},
      {"default-seg-size", 64, [&](int64_t v) { out.segments_size = v; }},
      {"default-enc-type", 32,
       [&](int64_t v) { out.encryption_scheme.cipher = static_cast<Cipher>(static_cast<uint8_t>(v)); }},
      {"default-enc-blksz", 32, [&](int64_t v) { out.encryption_scheme.block_size = static_cast<int32_t>(v); }},
      {"default-rs-algo", 32, [&](int64_t v) { rs.algorithm = static_cast<RedundancyAlgorithm>(static_cast<uint8_t>(v)); }},
      {"default-rs-sharsz", 32, [&](int64_t v) { rs.share_size = static_cast<int32_t>(v); }},
      {"default-rs-reqd", 16, [&](int64_t v) { rs.required_shares = static_cast<int16_t>(v); }},
      {"default-rs-repair", 16, [&](int64_t v) { rs.repair_shares = static_cast<int16_t>(v); }},
      {"default-rs-optim", 16, [&](int64_t v) { rs.optimal_shares = static_cast<int16_t>(v); }},
      {"default-rs-total", 16, [&](int64_t v) { rs.total_shares = static_cast<int16_t>(v); }},
  };
  for (const Field& f : fields) {
    auto it = ud.find(f.key);
    // Empty text counts as a missing entry and leaves the starting value, where parsing it could
    // end the whole decoding.
    if (it == ud.end() || it->second.empty()) continue;
    auto v = segments::ParseInt(it->second, f.bits);
    if (!v) return errs::Errorf("invalid metadata field for {}: {}", f.key, v.error());
    f.set(*v);
  }
  return out;
}

Result<buckets::Meta> BucketStore::Put(const Context& ctx, const std::string& bucket, const buckets::Meta& meta) {
  return mon.Trace("Put", ctx, [&](const Context& ctx) -> Result<buckets::Meta> {
    if (bucket.empty()) return ErrNoBucket.New();
    // SecretBox is 2, so Invalid (3) stops here before anything is written. The ciphers are not
    // compared with configured_, so Get may refuse a record that was stored without error.
    if (static_cast<uint8_t>(meta.path_encryption_type) > static_cast<uint8_t>(Cipher::SecretBox)) {
      return encryption::ErrInvalidConfig.Newf(
          "encryption type {} is not supported", static_cast<unsigned>(meta.path_encryption_type));
    }
    objects::SerializableMeta sm;
    for (const auto& [k, v] : EncodeMeta(meta)) (*sm.mutable_user_defined())[k] = v;
    io::BytesReader empty(io::Bytes{});
    auto stored = store_->Put(ctx, bucket, empty, sm, Time());
    if (!stored) return stored.error();
    // Apart from the time, the answer echoes the caller's values; nothing is read back.
    buckets::Meta out = meta;
    out.created = stored->modified;
    return out;
  });
}

Result<buckets::Meta> BucketStore::Get(const Context& ctx, const std::string& bucket) {
  return mon.Trace("Get", ctx, [&](const Context& ctx) -> Result<buckets::Meta> {
    if (bucket.empty()) return ErrNoBucket.New();
    auto m = store_->Meta(ctx, bucket);
    // Only a failed lookup can become ErrBucketNotFound. Decoding and cipher errors below are
    // returned as they are, so a refused record does not look like a missing one.
    if (!m) return BucketNotFound(m.error());
    KUVRA_ASSIGN_OR_RETURN(buckets::Meta record, ConvertMeta(*m));
    KUVRA_RETURN_IF_ERROR(CheckRecordCiphers(bucket, record, configured_));
    return record;
  });
}

kuvra::Error BucketStore::Delete(const Context& ctx, const std::string& bucket) {
  return mon.Trace("Delete", ctx, [&](const Context& ctx) -> kuvra::Error {
    if (bucket.empty()) return ErrNoBucket.New();
    // Removes the record alone; objects stored below the bucket's name stay.
    return BucketNotFound(store_->Delete(ctx, bucket));
  });
}

// Decodes the records without the cipher check of Get, so a bucket that Get refuses can still be
// listed.
Result<ListResult> BucketStore::List(const Context& ctx, const std::string& start_after,
                                     const std::string& end_before, int64_t limit) {
  return mon.Trace("List", ctx, [&](const Context& ctx) -> Result<ListResult> {
    auto items = store_->List(ctx, "", start_after, end_before, false, limit, 2);
    if (!items) return items.error();
    ListResult out;
    // Taken from the page before prefixes are dropped, so more can be true with fewer items than
    // limit.
    out.more = items->more;
    for (const auto& item : items->items) {
      if (item.is_prefix) continue;
      auto m = ConvertMeta(item.meta);
      // One undecodable record fails the whole listing, and the items gathered so far are lost.
      if (!m) return m.error();
      out.items.push_back(ListItem{item.path, *m});
    }
    return out;
  });
}

// The path cipher is fixed when the store is built: one already handed out keeps its cipher when
// the record is replaced later.
Result<std::shared_ptr<objects::Store>> BucketStore::GetObjectStore(const Context& ctx, const std::string& bucket) {
  if (bucket.empty()) return ErrNoBucket.New();
  auto m = Get(ctx, bucket);
  if (!m) return BucketNotFound(m.error());
  // Built on stream_ and not on store_, whose paths are unencrypted.
  return std::shared_ptr<objects::Store>(
      std::make_shared<PrefixedObjStore>(objects::NewStore(stream_, m->path_encryption_type), bucket));
}

}  // namespace kuvra::pkg::storage::buckets
