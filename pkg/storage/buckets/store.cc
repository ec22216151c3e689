#include "pkg/storage/buckets/store.h"

#include "pkg/encryption/encryption.h"
#include "platform/metrics/metrics.h"
#include "storage/storage.h"

namespace kuvra::pkg::storage::buckets {
namespace {

metrics::Scope& mon = metrics::Package("pkg/storage/buckets");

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
  Result<objects::ListResult> List(const Context& ctx, const std::string& prefix, const std::string& startAfter,
                                   const std::string& endBefore, bool recursive, int64_t limit,
                                   uint32_t metaFlags) override {
    return mon.Trace("prefixedObjStore.List", ctx, [&](const Context& ctx) -> Result<objects::ListResult> {
      return store_->List(ctx, prefix_ + "/" + prefix, startAfter, endBefore, recursive, limit, metaFlags);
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
      if (path.empty()) return ErrNoPath.New();
      return store_->Put(ctx, prefix_ + "/" + path, data, metadata, expiration);
    });
  }

 private:
  std::shared_ptr<objects::Store> store_;
  std::string prefix_;
};

}  // namespace

BucketStore::BucketStore(std::shared_ptr<streams::Store> stream, Configured configured)
    : store_(objects::NewStore(stream, Cipher::Unencrypted)), stream_(std::move(stream)), configured_(configured) {}

std::shared_ptr<BucketStore> NewStore(std::shared_ptr<streams::Store> stream, Configured configured) {
  return std::make_shared<BucketStore>(std::move(stream), configured);
}

kuvra::Error CheckRecordCiphers(const std::string& bucket, const buckets::Meta& m, const Configured& configured) {
  if (kuvra::Error err = streams::CheckStoredCipher(m.PathEncryptionType, configured.Path)) {
    return encryption::ErrInvalidConfig.Newf("bucket {}: path encryption: {}", bucket, err.Message());
  }
  if (m.EncryptionScheme.Cipher == Cipher::Unencrypted && configured.Data != Cipher::Unencrypted) {
    return encryption::ErrInvalidConfig.Newf(
        "bucket {}: data encryption: the record names no encryption, but encryption type {} is configured", bucket,
        static_cast<unsigned>(configured.Data));
  }
  return {};
}

std::map<std::string, std::string> EncodeMeta(const buckets::Meta& meta) {
  const auto& rs = meta.RedundancyScheme;
  return {
      {"path-enc-type", std::to_string(static_cast<unsigned>(meta.PathEncryptionType))},
      {"default-seg-size", std::to_string(meta.SegmentsSize)},
      {"default-enc-type", std::to_string(static_cast<unsigned>(meta.EncryptionScheme.Cipher))},
      {"default-enc-blksz", std::to_string(meta.EncryptionScheme.BlockSize)},
      {"default-rs-algo", std::to_string(static_cast<unsigned>(rs.Algorithm))},
      {"default-rs-sharsz", std::to_string(rs.ShareSize)},
      {"default-rs-reqd", std::to_string(rs.RequiredShares)},
      {"default-rs-repair", std::to_string(rs.RepairShares)},
      {"default-rs-optim", std::to_string(rs.OptimalShares)},
      {"default-rs-total", std::to_string(rs.TotalShares)},
  };
}

Result<buckets::Meta> ConvertMeta(const objects::Meta& m) {
  buckets::Meta out;
  out.Created = m.Modified;
  out.PathEncryptionType = Cipher::AESGCM;
  out.EncryptionScheme.Cipher = Cipher::Invalid;
  const auto& ud = m.Serializable.user_defined();
  struct Field {
    const char* key;
    int bits;
    std::function<void(int64_t)> set;
  };
  auto& rs = out.RedundancyScheme;
  const Field fields[] = {
      {"path-enc-type", 16, [&](int64_t v) { out.PathEncryptionType = static_cast<Cipher>(static_cast<uint8_t>(v)); }},
      {"default-seg-size", 64, [&](int64_t v) { out.SegmentsSize = v; }},
      {"default-enc-type", 32,
       [&](int64_t v) { out.EncryptionScheme.Cipher = static_cast<Cipher>(static_cast<uint8_t>(v)); }},
      {"default-enc-blksz", 32, [&](int64_t v) { out.EncryptionScheme.BlockSize = static_cast<int32_t>(v); }},
      {"default-rs-algo", 32, [&](int64_t v) { rs.Algorithm = static_cast<RedundancyAlgorithm>(static_cast<uint8_t>(v)); }},
      {"default-rs-sharsz", 32, [&](int64_t v) { rs.ShareSize = static_cast<int32_t>(v); }},
      {"default-rs-reqd", 16, [&](int64_t v) { rs.RequiredShares = static_cast<int16_t>(v); }},
      {"default-rs-repair", 16, [&](int64_t v) { rs.RepairShares = static_cast<int16_t>(v); }},
      {"default-rs-optim", 16, [&](int64_t v) { rs.OptimalShares = static_cast<int16_t>(v); }},
      {"default-rs-total", 16, [&](int64_t v) { rs.TotalShares = static_cast<int16_t>(v); }},
  };
  for (const Field& f : fields) {
    auto it = ud.find(f.key);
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
    if (static_cast<uint8_t>(meta.PathEncryptionType) > static_cast<uint8_t>(Cipher::SecretBox)) {
      return encryption::ErrInvalidConfig.Newf(
          "encryption type {} is not supported", static_cast<unsigned>(meta.PathEncryptionType));
    }
    objects::SerializableMeta sm;
    for (const auto& [k, v] : EncodeMeta(meta)) (*sm.mutable_user_defined())[k] = v;
    io::BytesReader empty(io::Bytes{});
    auto stored = store_->Put(ctx, bucket, empty, sm, Time());
    if (!stored) return stored.error();
    buckets::Meta out = meta;
    out.Created = stored->Modified;
    return out;
  });
}

Result<buckets::Meta> BucketStore::Get(const Context& ctx, const std::string& bucket) {
  return mon.Trace("Get", ctx, [&](const Context& ctx) -> Result<buckets::Meta> {
    if (bucket.empty()) return ErrNoBucket.New();
    auto m = store_->Meta(ctx, bucket);
    if (!m) return BucketNotFound(m.error());
    KUVRA_ASSIGN_OR_RETURN(buckets::Meta record, ConvertMeta(*m));
    KUVRA_RETURN_IF_ERROR(CheckRecordCiphers(bucket, record, configured_));
    return record;
  });
}

kuvra::Error BucketStore::Delete(const Context& ctx, const std::string& bucket) {
  return mon.Trace("Delete", ctx, [&](const Context& ctx) -> kuvra::Error {
    if (bucket.empty()) return ErrNoBucket.New();
    return BucketNotFound(store_->Delete(ctx, bucket));
  });
}

Result<ListResult> BucketStore::List(const Context& ctx, const std::string& startAfter,
                                     const std::string& endBefore, int64_t limit) {
  return mon.Trace("List", ctx, [&](const Context& ctx) -> Result<ListResult> {
    auto items = store_->List(ctx, "", startAfter, endBefore, false, limit, 2);
    if (!items) return items.error();
    ListResult out;
    out.More = items->More;
    for (const auto& item : items->Items) {
      if (item.IsPrefix) continue;
      auto m = ConvertMeta(item.Meta);
      if (!m) return m.error();
      out.Items.push_back(ListItem{item.Path, *m});
    }
    return out;
  });
}

Result<std::shared_ptr<objects::Store>> BucketStore::GetObjectStore(const Context& ctx, const std::string& bucket) {
  if (bucket.empty()) return ErrNoBucket.New();
  auto m = Get(ctx, bucket);
  if (!m) return BucketNotFound(m.error());
  return std::shared_ptr<objects::Store>(
      std::make_shared<PrefixedObjStore>(objects::NewStore(stream_, m->PathEncryptionType), bucket));
}

}  // namespace kuvra::pkg::storage::buckets
