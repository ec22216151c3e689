// Node IDs: the 32-byte names of peers. Bytes 0 to 30 are the hash part
// (for a real identity, the double SHA-256 of its CA's public key), byte 31
// holds the identity version. The text form is Base58Check.
//
// NodeID is a plain value; every byte string it hands out is a fresh copy.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/kuvra/fixed_id.h"
#include "pkg/kuvra/id_version.h"
#include "platform/errs/result.h"
#include "platform/io/io.h"

namespace kuvra {

// "node ID error"
inline const ErrorClass ErrNodeID{"node ID error"};

inline constexpr size_t kNodeIdSize = 32;

class NodeID : public internal::FixedID<kNodeIdSize, NodeID> {
 public:
  using FixedID::FixedID;

  // The Base58Check text, with the version byte as the Base58Check version
  // (0 when byte 31 is not a registered version) and byte 31 cleared in the
  // payload. A version-0 ID's text begins with "1".
  std::string String() const;
  // True when this ID sorts before other (unsigned bytes from byte 0 up).
  bool Less(const NodeID& other) const { return *this < other; }
  // The table entry for byte 31; V0 for 0 or an unregistered number.
  IDVersion Version() const;
  // The trailing zero bits of the hash part, the version byte counting as 8
  // zero bits. Fails with ErrNodeID when bytes 0 to 30 are all zero.
  Result<uint16_t> Difficulty() const;
  // A copy with byte 31 set to 0.
  NodeID Unversioned() const;
  uint8_t VersionByte() const { return bytes_[kNodeIdSize - 1]; }

  // Overwrites the value with NodeIDFromBytes(data) (the zero ID on failure)
  // and returns its error.
  Error Unmarshal(io::ConstByteSpan data);
  // The text form between double quotes.
  std::string MarshalJSON() const;
  // Reads what MarshalJSON writes; the value becomes the result (the zero ID
  // on failure). Fails with ErrNodeID for input that is not a quoted text.
  Error UnmarshalJSON(std::string_view json);
};

// Exactly 32 bytes; otherwise ErrNodeID
// "not enough bytes to make a node id; have <n>, need 32".
Result<NodeID> NodeIDFromBytes(io::ConstByteSpan data);

// Parses the Base58Check text form. Codec failures ("checksum error",
// "invalid format: version and/or checksum bytes missing") come wrapped in
// ErrNodeID; a payload of the wrong length gives NodeIDFromBytes's error.
// Byte 31 of the result is the Base58Check version when registered, else 0.
Result<NodeID> NodeIDFromString(std::string_view text);

// A copy of id whose byte 31 is version's number.
NodeID NewVersionedID(const NodeID& id, const IDVersion& version);

// An ordered list of node IDs; sorts ascending with std::sort.
using NodeIDList = std::vector<NodeID>;
// A fresh 32-byte copy of each ID, in order.
std::vector<io::Bytes> NodeIDListBytes(const NodeIDList& list);

}  // namespace kuvra

template <>
struct std::hash<kuvra::NodeID> {
  size_t operator()(const kuvra::NodeID& id) const noexcept { return id.Hash(); }
};
