#include "pkg/storage/objects/store.h"

#include "pkg/pb/codec.h"
#include "platform/log/log.h"
#include "platform/metrics/metrics.h"
#include "storage/storage.h"

namespace kuvra::pkg::storage::objects {
namespace {

metrics::Scope& mon = metrics::Package("pkg/storage/objects");

kuvra::Error NotFound(const kuvra::Error& err) {
  if (::kuvra::storage::ErrKeyNotFound.Has(err)) return ErrObjectNotFound.Wrap(err);
  return err;
}

class ObjStore final : public Store {
 public:
  ObjStore(std::shared_ptr<streams::Store> store, Cipher pathCipher)
      : store_(std::move(store)), pathCipher_(pathCipher) {}

  Result<objects::Meta> Meta(const Context& ctx, const std::string& path) override {
    return mon.Trace("Meta", ctx, [&](const Context& ctx) -> Result<objects::Meta> {
      if (path.empty()) return ErrNoPath.New();
      auto m = store_->Meta(ctx, path, pathCipher_);
      if (!m) return NotFound(m.error());
      return ConvertMeta(*m);
    });
  }

  Result<GetResult> Get(const Context& ctx, const std::string& path) override {
    return mon.Trace("Get", ctx, [&](const Context& ctx) -> Result<GetResult> {
      if (path.empty()) return ErrNoPath.New();
      auto got = store_->Get(ctx, path, pathCipher_);
      if (!got) return NotFound(got.error());
      return GetResult{got->Ranger, ConvertMeta(got->Meta)};
    });
  }

  Result<objects::Meta> Put(const Context& ctx, const std::string& path, io::Reader& data,
                            const SerializableMeta& metadata, Time expiration) override {
    return mon.Trace("Put", ctx, [&](const Context& ctx) -> Result<objects::Meta> {
      if (path.empty()) return ErrNoPath.New();
      pb::EncodeResult enc = pb::EncodeDeterministic(metadata);
      if (enc.err) return enc.err;
      auto m = store_->Put(ctx, path, pathCipher_, data, enc.bytes, expiration);
      if (!m) return m.error();
      return ConvertMeta(*m);
    });
  }

  kuvra::Error Delete(const Context& ctx, const std::string& path) override {
    return mon.Trace("Delete", ctx, [&](const Context& ctx) -> kuvra::Error {
      if (path.empty()) return ErrNoPath.New();
      return NotFound(store_->Delete(ctx, path, pathCipher_));
    });
  }

  Result<ListResult> List(const Context& ctx, const std::string& prefix, const std::string& startAfter,
                          const std::string& endBefore, bool recursive, int64_t limit, uint32_t metaFlags) override {
    return mon.Trace("List", ctx, [&](const Context& ctx) -> Result<ListResult> {
      auto items = store_->List(ctx, prefix, startAfter, endBefore, pathCipher_, recursive, limit, metaFlags);
      if (!items) return items.error();
      ListResult out;
      out.More = items->More;
      out.Items.reserve(items->Items.size());
      for (const auto& item : items->Items) {
        out.Items.push_back(ListItem{item.Path, ConvertMeta(item.Meta), item.IsPrefix});
      }
      return out;
    });
  }

 private:
  std::shared_ptr<streams::Store> store_;
  Cipher pathCipher_;
};

}  // namespace

std::shared_ptr<Store> NewStore(std::shared_ptr<streams::Store> store, Cipher pathCipher) {
  return std::make_shared<ObjStore>(std::move(store), pathCipher);
}

objects::Meta ConvertMeta(const streams::Meta& m) {
  objects::Meta out;
  if (kuvra::Error err = pb::Decode(m.Data, &out.Serializable)) {
    log::L().Warn(fmt::format("Failed deserializing metadata: {}", err));
  }
  out.Modified = m.Modified;
  out.Expiration = m.Expiration;
  out.Size = m.Size;
  return out;
}

}  // namespace kuvra::pkg::storage::objects
