// Base58 and Base58Check text codecs with the Bitcoin alphabet
// ("123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz").
//
// Base58Check text = Base58(version || payload || checksum), where checksum is
// the first 4 bytes of SHA-256(SHA-256(version || payload)). Each leading
// zero byte is written as one "1".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errs/result.h"
#include "platform/io/io.h"

namespace kuvra {

// The longest text the decoders accept. Decoding is quadratic in the input
// length, and every text the system parses (node IDs) is about 51 characters.
inline constexpr size_t kMaxBase58TextLength = 128;

// "checksum error"
extern const Error ErrBase58Checksum;
// "invalid format: version and/or checksum bytes missing"
extern const Error ErrBase58InvalidFormat;

// Base58 text of data.
std::string Base58Encode(io::ConstByteSpan data);

// The bytes of a Base58 text; nullopt for a character outside the alphabet
// or a text longer than kMaxBase58TextLength.
std::optional<io::Bytes> Base58Decode(std::string_view text);

// Base58Check text of version and payload.
std::string Base58CheckEncode(io::ConstByteSpan payload, uint8_t version);

struct Base58CheckResult {
  io::Bytes payload;
  uint8_t version = 0;
};

// Decodes a Base58Check text. Fails with ErrBase58InvalidFormat when fewer
// than 5 bytes decode (an invalid character or an over-long text included)
// and with ErrBase58Checksum when the check bytes differ.
Result<Base58CheckResult> Base58CheckDecode(std::string_view text);

}  // namespace kuvra
