/*
 * Turns bytes into URL-safe base64 text without padding and back. Both directions share one
 * alphabet: the encoder indexes it, and the decoder uses a reverse table built from it at compile
 * time, so the two cannot drift apart.
 */
#include "pkg/encryption/base64url.h"

#include <array>

namespace kuvra::pkg::encryption {

namespace {

constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<int8_t, 256> MakeDecodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; i++) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}

constexpr auto kDecode = MakeDecodeTable();

}  // namespace

std::string EncodeBase64URL(io::ConstByteSpan data) {
  std::string out;
  // Rounds up to the exact length: 1 byte gives 2 characters, 2 give 3, 3 give 4.
  out.reserve((data.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    uint32_t v = data[i] << 16;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
  } else if (rest == 2) {
    uint32_t v = data[i] << 16 | data[i + 1] << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
  }
  return out;
}

Result<io::Bytes> DecodeBase64URL(std::string_view text) {
  for (size_t i = 0; i < text.size(); i++) {
    if (kDecode[static_cast<uint8_t>(text[i])] < 0) {
      return errs::Errorf("illegal base64 data at input byte {}", i);
    }
  }
  // One leftover character carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return errs::Errorf("illegal base64 data at input byte {}", text.size() - 1);
  io::Bytes out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    acc = acc << 6 | static_cast<uint32_t>(kDecode[static_cast<uint8_t>(c)]);
    bits += 6;
    // At most 6 bits wait here, so a character completes one byte at most. Bits already written
    // stay in acc until shifted out; the cast drops them.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  return out;
}

}  // namespace kuvra::pkg::encryption
