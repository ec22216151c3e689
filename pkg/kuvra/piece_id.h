// Piece IDs (32 bytes, opaque) and serial numbers (16 bytes, opaque), with
// RFC 4648 base32 text forms without padding (52 and 26 characters).
//
// Both are plain values; every byte string they hand out is a fresh copy.
#pragma once

#include <string>
#include <string_view>

#include "pkg/kuvra/fixed_id.h"
#include "pkg/kuvra/node_id.h"
#include "platform/errs/result.h"
#include "platform/io/io.h"

namespace kuvra {

// "piece ID error"
inline const ErrorClass ErrPieceID{"piece ID error"};
// "serial number error"
inline const ErrorClass ErrSerialNumber{"serial number error"};

inline constexpr size_t kPieceIdSize = 32;
inline constexpr size_t kSerialNumberSize = 16;

class PieceID : public internal::FixedID<kPieceIdSize, PieceID> {
 public:
  using FixedID::FixedID;

  // The 52-character base32 text.
  std::string String() const;
  // The ID of this piece on the given storage node: the first 32 bytes of
  // HMAC-SHA512 keyed with this ID over all 32 bytes of node.
  PieceID Derive(const NodeID& node) const;

  Error Unmarshal(io::ConstByteSpan data);
  std::string MarshalJSON() const;
  Error UnmarshalJSON(std::string_view json);
};

class SerialNumber : public internal::FixedID<kSerialNumberSize, SerialNumber> {
 public:
  using FixedID::FixedID;

  // The 26-character base32 text.
  std::string String() const;

  Error Unmarshal(io::ConstByteSpan data);
  std::string MarshalJSON() const;
  Error UnmarshalJSON(std::string_view json);
};

// Exactly 32 bytes; otherwise ErrPieceID
// "not enough bytes to make a piece ID; have <n>, need 32".
Result<PieceID> PieceIDFromBytes(io::ConstByteSpan data);
// Base32 text; a decoding failure comes wrapped in ErrPieceID, a wrong length
// gives PieceIDFromBytes's error.
Result<PieceID> PieceIDFromString(std::string_view text);

// Exactly 16 bytes; otherwise ErrSerialNumber
// "not enough bytes to make a serial number; have <n>, need 16".
Result<SerialNumber> SerialNumberFromBytes(io::ConstByteSpan data);
// Base32 text; a decoding failure comes wrapped in ErrSerialNumber.
Result<SerialNumber> SerialNumberFromString(std::string_view text);

}  // namespace kuvra

template <>
struct std::hash<kuvra::PieceID> {
  size_t operator()(const kuvra::PieceID& id) const noexcept { return id.Hash(); }
};
template <>
struct std::hash<kuvra::SerialNumber> {
  size_t operator()(const kuvra::SerialNumber& id) const noexcept { return id.Hash(); }
};
