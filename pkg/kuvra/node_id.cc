/*
 * Converts node IDs between raw bytes, Base58Check text and JSON, and measures their difficulty.
 * In text, the version travels as the Base58Check version while the payload's last byte is
 * cleared; parsing reverses this by writing the version back into byte 31. The JSON methods wrap
 * the text form, and parsing ends in the same length check as raw input.
 */
#include "pkg/kuvra/node_id.h"

#include <bit>

#include <fmt/format.h>

#include "pkg/kuvra/base58.h"

namespace kuvra {

std::string NodeID::String() const {
  uint8_t version = Version().number;
  NodeID payload = Unversioned();
  return Base58CheckEncode(payload.bytes_, version);
}

IDVersion NodeID::Version() const {
  auto v = GetIDVersion(VersionByte());
  // Dereferenced without a check, so the version table must always hold V0.
  if (!v) return *GetIDVersion(kV0);
  return *v;
}

Result<uint16_t> NodeID::Difficulty() const {
  for (int j = static_cast<int>(kNodeIdSize) - 2; j >= 0; --j) {
    uint8_t b = bytes_[j];
    if (b != 0) {
      int zeros = std::countr_zero(b);
      // If byte 30 is 0 and byte 29 is 0x08, j is 29 and the result is 8 * 2 + 3 = 19.
      return static_cast<uint16_t>(8 * (static_cast<int>(kNodeIdSize) - 1 - j) + zeros);
    }
  }
  return ErrNodeID.Newf("difficulty matches id hash length: {}; hash (hex): {:02x}", kNodeIdSize,
                        fmt::join(bytes_, " "));
}

NodeID NodeID::Unversioned() const {
  NodeID c = *this;
  c.bytes_[kNodeIdSize - 1] = 0;
  return c;
}

Error NodeID::Unmarshal(io::ConstByteSpan data) {
  auto r = NodeIDFromBytes(data);
  *this = r.value_or(NodeID{});
  return r.err();
}

// Base58 text contains no quotes or backslashes, so it needs no escaping.
std::string NodeID::MarshalJSON() const { return "\"" + String() + "\""; }

Error NodeID::UnmarshalJSON(std::string_view json) {
  *this = NodeID{};
  auto inner = internal::Unquote(json);
  if (!inner) return ErrNodeID.New("node ID JSON value is not a quoted text");
  auto r = NodeIDFromString(*inner);
  if (r) *this = *r;
  return r.err();
}

Result<NodeID> NodeIDFromBytes(io::ConstByteSpan data) {
  if (data.size() != kNodeIdSize)
    return ErrNodeID.Newf("not enough bytes to make a node id; have {}, need {}", data.size(), kNodeIdSize);
  std::array<uint8_t, kNodeIdSize> a;
  std::copy(data.begin(), data.end(), a.begin());
  return NodeID(a);
}

Result<NodeID> NodeIDFromString(std::string_view text) {
  auto decoded = Base58CheckDecode(text);
  if (!decoded) return ErrNodeID.Wrap(decoded.error());
  KUVRA_ASSIGN_OR_RETURN(NodeID id, NodeIDFromBytes(decoded->payload));
  auto version = GetIDVersion(decoded->version);
  IDVersion v;
  if (version) v = *version;  // an unknown version gives 0
  // Overwrites whatever byte 31 the payload carried, so the Base58Check version alone decides it.
  return NewVersionedID(id, v);
}

NodeID NewVersionedID(const NodeID& id, const IDVersion& version) {
  std::array<uint8_t, kNodeIdSize> a = id.Raw();
  a[kNodeIdSize - 1] = version.number;
  return NodeID(a);
}

std::vector<io::Bytes> NodeIDListBytes(const NodeIDList& list) {
  std::vector<io::Bytes> out;
  out.reserve(list.size());
  for (const auto& id : list) out.push_back(id.Bytes());
  return out;
}

}  // namespace kuvra
