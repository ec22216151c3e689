// The shared value part of the fixed-size identifiers (NodeID, PieceID,
// SerialNumber): an N-byte array with unsigned lexicographic order.
#pragma once

#include <algorithm>
#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string_view>

#include "platform/io/io.h"

namespace kuvra::internal {

// Tag is the identifier type itself, so that identifiers of different kinds
// never compare or convert to one another.
template <size_t N, typename Tag>
class FixedID {
 public:
  static constexpr size_t kSize = N;

  constexpr FixedID() = default;
  explicit constexpr FixedID(const std::array<uint8_t, N>& bytes) : bytes_(bytes) {}

  // True when every byte is zero.
  bool IsZero() const {
    return std::all_of(bytes_.begin(), bytes_.end(), [](uint8_t b) { return b == 0; });
  }
  // A fresh copy of the bytes.
  io::Bytes Bytes() const { return io::Bytes(bytes_.begin(), bytes_.end()); }
  // Same as Bytes (the encoder hook of the wire format); never fails.
  io::Bytes Marshal() const { return Bytes(); }
  // Copies the first min(buf.size(), N) bytes into buf and returns that count.
  size_t MarshalTo(io::ByteSpan buf) const {
    size_t n = std::min(buf.size(), N);
    std::memcpy(buf.data(), bytes_.data(), n);
    return n;
  }
  static constexpr size_t Size() { return N; }
  // Read-only view of the bytes.
  const std::array<uint8_t, N>& Raw() const { return bytes_; }

  friend constexpr bool operator==(const FixedID&, const FixedID&) = default;
  friend constexpr auto operator<=>(const FixedID&, const FixedID&) = default;

  size_t Hash() const {
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(bytes_.data()), N));
  }

 protected:
  std::array<uint8_t, N> bytes_{};
};

// The characters between the enclosing double quotes of a JSON text value,
// or nullopt when json is not quoted.
inline std::optional<std::string_view> Unquote(std::string_view json) {
  if (json.size() < 2 || json.front() != '"' || json.back() != '"') return std::nullopt;
  return json.substr(1, json.size() - 2);
}

}  // namespace kuvra::internal
