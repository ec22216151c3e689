/*
 * Turns a stream store into an object store by encoding the object metadata into the stream's
 * metadata bytes on the way in and decoding it on the way out. Calls run inside a metrics trace
 * and hand the clear path on together with the one cipher fixed at construction; those for a
 * single object refuse an empty path first. Stream metadata that comes back passes through
 * ConvertMeta, so every call treats undecodable bytes alike.
 */
#include "pkg/storage/objects/store.h"

#include "pkg/pb/codec.h"
#include "platform/log/log.h"
#include "platform/metrics/metrics.h"
#include "storage/storage.h"

namespace kuvra::pkg::storage::objects {
namespace {

metrics::Scope& mon = metrics::Package("pkg/storage/objects");

// Wraps instead of replacing, so callers can test for either error class. An empty error passes
// through unchanged, which lets Delete hand over its result without checking it.
kuvra::Error NotFound(const kuvra::Error& err) {
  if (::kuvra::storage::ErrKeyNotFound.Has(err)) return ErrObjectNotFound.Wrap(err);
  return err;
}

class ObjStore final : public Store {
 public:
  ObjStore(std::shared_ptr<streams::Store> store, Cipher path_cipher)
      : store_(std::move(store)), path_cipher_(path_cipher) {}

  Result<objects::Meta> Meta(const Context& ctx, const std::string& path) override {
    return mon.Trace("Meta", ctx, [&](const Context& ctx) -> Result<objects::Meta> {
      if (path.empty()) return ErrNoPath.New();
      auto m = store_->Meta(ctx, path, path_cipher_);
      if (!m) return NotFound(m.error());
      return ConvertMeta(*m);
    });
  }

  Result<GetResult> Get(const Context& ctx, const std::string& path) override {
    return mon.Trace("Get", ctx, [&](const Context& ctx) -> Result<GetResult> {
      if (path.empty()) return ErrNoPath.New();
      auto got = store_->Get(ctx, path, path_cipher_);
      if (!got) return NotFound(got.error());
      return GetResult{got->ranger, ConvertMeta(got->meta)};
    });
  }

  Result<objects::Meta> Put(const Context& ctx, const std::string& path, io::Reader& data,
                            const SerializableMeta& metadata, Time expiration) override {
    return mon.Trace("Put", ctx, [&](const Context& ctx) -> Result<objects::Meta> {
      if (path.empty()) return ErrNoPath.New();
      // Encoding comes before the stream store is called, so metadata that fails to encode leaves
      // data unread.
      pb::EncodeResult enc = pb::EncodeDeterministic(metadata);
      if (enc.err) return enc.err;
      auto m = store_->Put(ctx, path, path_cipher_, data, enc.bytes, expiration);
      // Passed on untranslated: a key-not-found error from a Put does not become
      // ErrObjectNotFound.
      if (!m) return m.error();
      return ConvertMeta(*m);
    });
  }

  kuvra::Error Delete(const Context& ctx, const std::string& path) override {
    return mon.Trace("Delete", ctx, [&](const Context& ctx) -> kuvra::Error {
      if (path.empty()) return ErrNoPath.New();
      return NotFound(store_->Delete(ctx, path, path_cipher_));
    });
  }

  Result<ListResult> List(const Context& ctx, const std::string& prefix, const std::string& start_after,
                          const std::string& end_before, bool recursive, int64_t limit, uint32_t meta_flags) override {
    return mon.Trace("List", ctx, [&](const Context& ctx) -> Result<ListResult> {
      // No path check here: an empty prefix goes to the stream store as it is.
      auto items = store_->List(ctx, prefix, start_after, end_before, path_cipher_, recursive, limit, meta_flags);
      if (!items) return items.error();
      ListResult out;
      out.more = items->more;
      out.items.reserve(items->items.size());
      for (const auto& item : items->items) {
        // An entry whose metadata cannot be decoded stays in the list.
        out.items.push_back(ListItem{item.path, ConvertMeta(item.meta), item.is_prefix});
      }
      return out;
    });
  }

 private:
  std::shared_ptr<streams::Store> store_;
  Cipher path_cipher_;
};

}  // namespace

std::shared_ptr<Store> NewStore(std::shared_ptr<streams::Store> store, Cipher path_cipher) {
  return std::make_shared<ObjStore>(std::move(store), path_cipher);
}

objects::Meta ConvertMeta(const streams::Meta& m) {
  objects::Meta out;
  // Times and size come from the stream Meta itself, so they are filled in even when decoding
  // fails.
  if (kuvra::Error err = pb::Decode(m.data, &out.serializable)) {
    log::L().Warn(fmt::format("Failed deserializing metadata: {}", err));
  }
  out.modified = m.modified;
  out.expiration = m.expiration;
  out.size = m.size;
  return out;
}

}  // namespace kuvra::pkg::storage::objects
