#include "testnet/pointerdb.h"

#include "pkg/pb/codec.h"
#include "testnet/peer.h"

namespace kuvra::testnet {

namespace {

constexpr std::string_view kBucketSpace = "B/";
constexpr std::string_view kLastSpace = "L/";
constexpr std::string_view kSegmentSpace = "S/";

std::string Hex(std::string_view raw) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(raw.size() * 2);
  for (unsigned char c : raw) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The bytes of a hex text written by Hex; nullopt for anything else.
std::optional<std::string> Unhex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

int32_t EffectiveLimit(int32_t limit) { return limit <= 0 || limit > kMaxListLimit ? kMaxListLimit : limit; }

}  // namespace

std::string PointerKey(const SegmentKey& key) {
  if (key.path.empty() && key.index == -1) return std::string(kBucketSpace) + Hex(key.bucket);
  if (key.index == -1) return std::string(kLastSpace) + Hex(key.bucket) + "/" + key.path;
  return std::string(kSegmentSpace) + Hex(key.bucket) + "/" + Hex(key.path) + "/" + std::to_string(key.index);
}

PointerDB::PointerDB(std::unique_ptr<storage::KeyValueStore> store) : store_(std::move(store)) {}

PointerDB::~PointerDB() { (void)Close(); }

kuvra::Error PointerDB::Close() {
  if (!store_) return {};
  kuvra::Error err = store_->Close();
  store_.reset();
  return err;
}

Result<::pointerdb::Pointer> PointerDB::Get(const SegmentKey& key) {
  KUVRA_ASSIGN_OR_RETURN(storage::Value value, store_->Get(PointerKey(key)));
  ::pointerdb::Pointer pointer;
  KUVRA_RETURN_IF_ERROR(pkg::pb::Decode(value, &pointer));
  return pointer;
}

kuvra::Error PointerDB::Put(const SegmentKey& key, const ::pointerdb::Pointer& pointer) {
  pkg::pb::EncodeResult enc = pkg::pb::Encode(pointer);
  if (enc.err) return enc.err;
  return store_->Put(PointerKey(key), enc.bytes);
}

kuvra::Error PointerDB::Delete(const SegmentKey& key) {
  std::string k = PointerKey(key);
  KUVRA_ASSIGN_OR_RETURN(storage::Value value, store_->Get(k));
  (void)value;
  return store_->Delete(k);
}

Result<ListResult> PointerDB::List(const ListRequest& req) {
  const bool buckets = req.bucket.empty();
  std::string base = buckets ? std::string(kBucketSpace)
                             : std::string(kLastSpace) + Hex(req.bucket) + "/" +
                                   (req.prefix.empty() ? "" : req.prefix + "/");
  storage::IterateOptions opts;
  opts.prefix = base;
  opts.recurse = true;
  if (!req.start_after.empty()) opts.first = base + (buckets ? Hex(req.start_after) : req.start_after);

  const size_t limit = static_cast<size_t>(EffectiveLimit(req.limit));
  ListResult result;
  size_t bytes = 0;
  kuvra::Error decode_err;
  kuvra::Error err = store_->Iterate(opts, [&](storage::Iterator& it) -> kuvra::Error {
    storage::ListItem item;
    while (it.Next(&item)) {
      std::string_view rest = std::string_view(item.key).substr(base.size());
      std::string name;
      bool is_prefix = false;
      if (buckets) {
        std::optional<std::string> bucket = Unhex(rest);
        if (!bucket) continue;  // not a key this database writes
        name = std::move(*bucket);
      } else {
        if (rest.empty()) continue;
        size_t slash = req.recursive ? std::string_view::npos : rest.find('/');
        if (slash != std::string_view::npos) {
          name = std::string(rest.substr(0, slash + 1));
          is_prefix = true;
        } else {
          name = std::string(rest);
        }
      }
      if (!req.start_after.empty() && name <= req.start_after) continue;
      // Listed names ascend with the keys, so nothing after end_before follows.
      if (!req.end_before.empty() && name >= req.end_before) break;
      if (is_prefix && !result.items.empty() && result.items.back().is_prefix && result.items.back().path == name) {
        continue;
      }
      ListEntry entry;
      entry.path = std::move(name);
      entry.is_prefix = is_prefix;
      if (!is_prefix) {
        if (kuvra::Error e = pkg::pb::Decode(item.value, &entry.pointer)) {
          decode_err = Error.Newf("stored pointer does not decode: {}", e.Message());
          return {};
        }
      }
      size_t size = entry.path.size() + entry.pointer.ByteSizeLong() + 16;
      if (result.items.size() >= limit || (!result.items.empty() && bytes + size > kMaxListBytes)) {
        result.more = true;
        break;
      }
      bytes += size;
      result.items.push_back(std::move(entry));
    }
    return {};
  });
  if (err) return err;
  if (decode_err) return decode_err;
  return result;
}

}  // namespace kuvra::testnet
