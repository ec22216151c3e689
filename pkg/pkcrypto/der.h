// A small bounds-checked DER reader: enough to cut the to-be-signed bytes and
// the signature out of a received certificate without re-encoding it, and to
// read ECDSA signatures.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/io/io.h"

namespace kuvra::pkg::pkcrypto::der {

inline constexpr uint8_t kInteger = 0x02;
inline constexpr uint8_t kBitString = 0x03;
inline constexpr uint8_t kSequence = 0x30;

struct Element {
  uint8_t tag = 0;
  io::ConstByteSpan whole;    // tag, length and content
  io::ConstByteSpan content;  // content only
};

// Reads one element of definite, minimally encoded length with a
// single-byte tag from the front of in; nullopt when malformed or
// truncated. On success in is advanced past the element.
std::optional<Element> Next(io::ConstByteSpan& in);

// Reads one element with the given tag; nullopt on any other tag.
std::optional<Element> Expect(io::ConstByteSpan& in, uint8_t tag);

}  // namespace kuvra::pkg::pkcrypto::der
