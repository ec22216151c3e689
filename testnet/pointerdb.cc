#include "testnet/pointerdb.h"

#include <algorithm>
#include <map>
#include <utility>

#include "pkg/pb/codec.h"
#include "pkg/pkcrypto/hash.h"
#include "platform/log/log.h"
#include "platform/strings/strings.h"
#include "testnet/peer.h"

namespace kuvra::testnet {

namespace {

constexpr std::string_view kBucketSpace = "B/";
constexpr std::string_view kLastSpace = "L/";
constexpr std::string_view kSegmentSpace = "S/";

using platform::strings::HexDecode;
using platform::strings::HexEncode;

int32_t EffectiveLimit(int32_t limit) { return limit <= 0 || limit > kMaxListLimit ? kMaxListLimit : limit; }

std::string HexSHA256(std::string_view raw) {
  pkg::pkcrypto::Digest digest = pkg::pkcrypto::SHA256Hash(io::AsBytes(raw));
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// Overflow records: the marker byte (never the first byte of an encoded
// pointer: its wire type would be 7, which protobuf does not have), then per
// entry, in ascending order of the rest of the key, a 4-byte big-endian
// length and the rest of the key, a 4-byte big-endian length and the encoded
// pointer.
constexpr char kOverflowMarker = '\xff';
using OverflowEntries = std::map<std::string, std::string>;

// Whether key is kept in an overflow record rather than under its own name.
bool Overflowed(std::string_view key) {
  return key.size() > kMaxStoreKey || (key.size() == kOverflowHead + 1 && key.back() == kOverflowMarker);
}

std::string OverflowKey(std::string_view key) {
  return std::string(key.substr(0, kOverflowHead)) + kOverflowMarker;
}

void AppendLength(std::string* out, size_t n) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<char>((n >> shift) & 0xff));
}

std::string EncodeOverflow(const OverflowEntries& entries) {
  std::string out(1, kOverflowMarker);
  for (const auto& [rest, value] : entries) {
    AppendLength(&out, rest.size());
    out += rest;
    AppendLength(&out, value.size());
    out += value;
  }
  return out;
}

// Reads a length-prefixed field at *pos; false when the data ends early.
bool ReadField(std::string_view data, size_t* pos, std::string* out) {
  if (data.size() - *pos < 4) return false;
  size_t n = 0;
  for (int i = 0; i < 4; ++i) n = n << 8 | static_cast<unsigned char>(data[*pos + i]);
  *pos += 4;
  if (data.size() - *pos < n) return false;
  out->assign(data.substr(*pos, n));
  *pos += n;
  return true;
}

// The entries of the value stored under an overflow record's key. A value
// without the marker is a pointer stored plainly under that key (which is
// itself a key of kOverflowHead + 1 bytes ending in the marker).
Result<OverflowEntries> DecodeOverflow(std::string_view value) {
  OverflowEntries entries;
  if (value.empty() || value[0] != kOverflowMarker) {
    entries.emplace(std::string(1, kOverflowMarker), std::string(value));
    return entries;
  }
  size_t pos = 1;
  while (pos < value.size()) {
    std::string rest, pointer;
    if (!ReadField(value, &pos, &rest) || !ReadField(value, &pos, &pointer))
      return kTestnetError.New("overflow record is truncated");
    if (!entries.empty() && rest <= entries.rbegin()->first) return kTestnetError.New("overflow record is out of order");
    entries.emplace_hint(entries.end(), std::move(rest), std::move(pointer));
  }
  return entries;
}

}  // namespace

std::string PointerKey(const SegmentKey& key) {
  if (key.path.empty() && key.index == -1) return std::string(kBucketSpace) + HexEncode(key.bucket);
  if (key.index == -1) return std::string(kLastSpace) + HexEncode(key.bucket) + "/" + key.path;
  std::string index = "/" + std::to_string(key.index);
  std::string bucket = HexEncode(key.bucket);
  if (kSegmentSpace.size() + bucket.size() + 1 + 2 * key.path.size() + index.size() <= kMaxStoreKey)
    return std::string(kSegmentSpace) + bucket + "/" + HexEncode(key.path) + index;
  std::string hashed = std::string(kSegmentSpace) + bucket + "/#" + HexSHA256(key.path) + index;
  if (hashed.size() <= kMaxStoreKey) return hashed;
  return std::string(kSegmentSpace) + "#" + HexSHA256(key.bucket) + "/#" + HexSHA256(key.path) + index;
}

PointerDB::PointerDB(std::unique_ptr<storage::KeyValueStore> store) : store_(std::move(store)) {}

PointerDB::~PointerDB() {
  if (kuvra::Error err = Close()) log::L().Named("testnet.pointerdb").Warn("closed with an error", log::Err(err));
}

kuvra::Error PointerDB::Close() {
  if (!store_) return {};
  kuvra::Error err = store_->Close();
  store_.reset();
  return err;
}

Result<::pointerdb::Pointer> PointerDB::Get(const SegmentKey& key) {
  std::string k = PointerKey(key);
  if (Overflowed(k)) return GetOverflowed(k);
  KUVRA_ASSIGN_OR_RETURN(storage::Value value, store_->Get(k));
  ::pointerdb::Pointer pointer;
  KUVRA_RETURN_IF_ERROR(pkg::pb::Decode(value, &pointer));
  return pointer;
}

kuvra::Error PointerDB::Put(const SegmentKey& key, const ::pointerdb::Pointer& pointer) {
  pkg::pb::EncodeResult enc = pkg::pb::Encode(pointer);
  if (enc.err) return enc.err;
  std::string k = PointerKey(key);
  if (Overflowed(k)) return PutOverflowed(k, enc.bytes);
  return store_->Put(k, enc.bytes);
}

kuvra::Error PointerDB::Delete(const SegmentKey& key) {
  std::string k = PointerKey(key);
  if (Overflowed(k)) return DeleteOverflowed(k);
  KUVRA_ASSIGN_OR_RETURN(storage::Value value, store_->Get(k));
  (void)value;
  return store_->Delete(k);
}

Result<::pointerdb::Pointer> PointerDB::GetOverflowed(const std::string& key) {
  Result<storage::Value> value = store_->Get(OverflowKey(key));
  if (!value) {
    if (storage::ErrKeyNotFound.Has(value.error())) return storage::KeyNotFoundError(key);
    return value.error();
  }
  KUVRA_ASSIGN_OR_RETURN(OverflowEntries entries, DecodeOverflow(*value));
  auto it = entries.find(key.substr(kOverflowHead));
  if (it == entries.end()) return storage::KeyNotFoundError(key);
  ::pointerdb::Pointer pointer;
  KUVRA_RETURN_IF_ERROR(pkg::pb::Decode(it->second, &pointer));
  return pointer;
}

kuvra::Error PointerDB::PutOverflowed(const std::string& key, const std::string& value) {
  std::string record = OverflowKey(key);
  std::lock_guard lock(overflow_mu_);
  OverflowEntries entries;
  Result<storage::Value> stored = store_->Get(record);
  if (stored) {
    KUVRA_ASSIGN_OR_RETURN(entries, DecodeOverflow(*stored));
  } else if (!storage::ErrKeyNotFound.Has(stored.error())) {
    return stored.error();
  }
  entries[key.substr(kOverflowHead)] = value;
  return store_->Put(record, EncodeOverflow(entries));
}

kuvra::Error PointerDB::DeleteOverflowed(const std::string& key) {
  std::string record = OverflowKey(key);
  std::lock_guard lock(overflow_mu_);
  Result<storage::Value> stored = store_->Get(record);
  if (!stored) {
    if (storage::ErrKeyNotFound.Has(stored.error())) return storage::KeyNotFoundError(key);
    return stored.error();
  }
  KUVRA_ASSIGN_OR_RETURN(OverflowEntries entries, DecodeOverflow(*stored));
  if (entries.erase(key.substr(kOverflowHead)) == 0) return storage::KeyNotFoundError(key);
  if (entries.empty()) return store_->Delete(record);
  return store_->Put(record, EncodeOverflow(entries));
}

Result<ListResult> PointerDB::List(const ListRequest& req) {
  const bool buckets = req.bucket.empty();
  std::string base = buckets ? std::string(kBucketSpace)
                             : std::string(kLastSpace) + HexEncode(req.bucket) + "/" +
                                   (req.prefix.empty() ? "" : req.prefix + "/");
  // Keys below a base longer than the overflow head may sit in a record
  // kept under the head, so the store lists from the head on and the keys
  // are checked against the whole base.
  storage::IterateOptions opts;
  opts.prefix = base.substr(0, kOverflowHead);
  opts.recurse = true;
  if (!req.start_after.empty())
    opts.first = (base + (buckets ? HexEncode(req.start_after) : req.start_after)).substr(0, kOverflowHead);

  const size_t limit = static_cast<size_t>(EffectiveLimit(req.limit));
  ListResult result;
  size_t bytes = 0;
  kuvra::Error decode_err;

  // Handles one key (in ascending order) and its encoded pointer; false once
  // the listing is complete.
  auto visit = [&](std::string_view key, std::string_view value) -> bool {
    if (!key.starts_with(base)) return key < base;  // past the base: nothing of it follows
    std::string_view rest = key.substr(base.size());
    std::string name;
    bool is_prefix = false;
    if (buckets) {
      std::optional<std::string> bucket = HexDecode(rest);
      if (!bucket) return true;  // not a key this database writes
      name = std::move(*bucket);
    } else {
      if (rest.empty()) return true;
      size_t slash = req.recursive ? std::string_view::npos : rest.find('/');
      if (slash != std::string_view::npos) {
        name = std::string(rest.substr(0, slash + 1));
        is_prefix = true;
      } else {
        name = std::string(rest);
      }
    }
    if (!req.start_after.empty() && name <= req.start_after) return true;
    // Listed names ascend with the keys, so nothing after end_before follows.
    if (!req.end_before.empty() && name >= req.end_before) return false;
    if (is_prefix && !result.items.empty() && result.items.back().is_prefix && result.items.back().path == name) {
      return true;
    }
    ListEntry entry;
    entry.path = std::move(name);
    entry.is_prefix = is_prefix;
    if (!is_prefix) {
      if (kuvra::Error e = pkg::pb::Decode(value, &entry.pointer)) {
        decode_err = kTestnetError.Newf("stored pointer does not decode: {}", e.Message());
        return false;
      }
    }
    size_t size = entry.path.size() + entry.pointer.ByteSizeLong() + 16;
    if (result.items.size() >= limit || (!result.items.empty() && bytes + size > kMaxListBytes)) {
      result.more = true;
      return false;
    }
    bytes += size;
    result.items.push_back(std::move(entry));
    return true;
  };

  // Keys longer than the head that share it: the plain ones and the entries
  // of the head's overflow record, which the store yields one after another
  // but not in order among each other; visited sorted once the head ends.
  std::string head;
  std::vector<std::pair<std::string, std::string>> group;
  auto flush = [&]() -> bool {
    std::sort(group.begin(), group.end());
    bool go_on = true;
    for (const auto& [key, value] : group) {
      if (!(go_on = visit(key, value))) break;
    }
    group.clear();
    return go_on;
  };

  kuvra::Error err = store_->Iterate(opts, [&](storage::Iterator& it) -> kuvra::Error {
    storage::ListItem item;
    while (it.Next(&item)) {
      std::string_view key(item.key);
      if (key.size() <= kOverflowHead) {
        if (!group.empty() && !flush()) return {};
        if (!visit(key, item.value)) return {};
        continue;
      }
      std::string_view item_head = key.substr(0, kOverflowHead);
      if (!group.empty() && item_head != head) {
        if (!flush()) return {};
      }
      if (group.empty()) head.assign(item_head);
      if (key.size() == kOverflowHead + 1 && key.back() == kOverflowMarker) {
        Result<OverflowEntries> entries = DecodeOverflow(item.value);
        if (!entries) {
          decode_err = kTestnetError.Newf("stored overflow record does not decode: {}", entries.error().Message());
          return {};
        }
        for (auto& [rest, value] : *entries) group.emplace_back(head + rest, std::move(value));
      } else {
        group.emplace_back(std::string(key), std::string(item.value));
      }
    }
    if (!group.empty()) flush();
    return {};
  });
  if (err) return err;
  if (decode_err) return decode_err;
  return result;
}

}  // namespace kuvra::testnet
