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
    auto t = mon.Task("Meta", ctx);
    if (path.empty()) return t.Done<objects::Meta>(ErrNoPath.New());
    auto m = store_->Meta(t.ctx(), path, pathCipher_);
    if (!m) return t.Done<objects::Meta>(NotFound(m.error()));
    return t.Done<objects::Meta>(ConvertMeta(*m));
  }

  Result<GetResult> Get(const Context& ctx, const std::string& path) override {
    auto t = mon.Task("Get", ctx);
    if (path.empty()) return t.Done<GetResult>(ErrNoPath.New());
    auto got = store_->Get(t.ctx(), path, pathCipher_);
    if (!got) return t.Done<GetResult>(NotFound(got.error()));
    return t.Done<GetResult>(GetResult{got->Ranger, ConvertMeta(got->Meta)});
  }

  Result<objects::Meta> Put(const Context& ctx, const std::string& path, io::Reader& data,
                            const SerializableMeta& metadata, Time expiration) override {
    auto t = mon.Task("Put", ctx);
    if (path.empty()) return t.Done<objects::Meta>(ErrNoPath.New());
    pb::EncodeResult enc = pb::EncodeDeterministic(metadata);
    if (enc.err) return t.Done<objects::Meta>(enc.err);
    auto m = store_->Put(t.ctx(), path, pathCipher_, data, enc.bytes, expiration);
    if (!m) return t.Done<objects::Meta>(m.error());
    return t.Done<objects::Meta>(ConvertMeta(*m));
  }

  kuvra::Error Delete(const Context& ctx, const std::string& path) override {
    auto t = mon.Task("Delete", ctx);
    if (path.empty()) return t.Done(ErrNoPath.New());
    return t.Done(NotFound(store_->Delete(t.ctx(), path, pathCipher_)));
  }

  Result<ListResult> List(const Context& ctx, const std::string& prefix, const std::string& startAfter,
                          const std::string& endBefore, bool recursive, int64_t limit, uint32_t metaFlags) override {
    auto t = mon.Task("List", ctx);
    auto items = store_->List(t.ctx(), prefix, startAfter, endBefore, pathCipher_, recursive, limit, metaFlags);
    if (!items) return t.Done<ListResult>(items.error());
    ListResult out;
    out.More = items->More;
    out.Items.reserve(items->Items.size());
    for (const auto& item : items->Items) out.Items.push_back(ListItem{item.Path, ConvertMeta(item.Meta), item.IsPrefix});
    return t.Done<ListResult>(std::move(out));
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
