/*
 * Converts between bytes and base32 text with a shift accumulator: new bits enter at the low end
 * and whole groups leave from the oldest pending ones. Both directions share kAlphabet, with
 * kIndex as its inverse built at compile time, where -1 marks a byte outside the alphabet.
 */
#include "pkg/kuvra/base32.h"

#include <array>

namespace kuvra {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

constexpr std::array<int8_t, 256> MakeIndex() {
  std::array<int8_t, 256> idx{};
  for (auto& v : idx) v = -1;
  for (int i = 0; i < 32; ++i) idx[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return idx;
}
constexpr std::array<int8_t, 256> kIndex = MakeIndex();

Error Illegal(size_t at) { return errs::Errorf("illegal base32 data at input byte {}", at); }

}  // namespace

std::string Base32Encode(io::ConstByteSpan data) {
  std::string out;
  out.reserve((data.size() * 8 + 4) / 5);
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t b : data) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kAlphabet[(acc >> bits) & 31]);
    }
  }
  // Fills the last group with zero bits on the right: 0xff gives 31 ("7"), then its remaining 3
  // bits become 28 ("4").
  if (bits > 0) out.push_back(kAlphabet[(acc << (5 - bits)) & 31]);
  return out;
}

Result<io::Bytes> Base32Decode(std::string_view text) {
  io::Bytes out;
  out.reserve(text.size() * 5 / 8);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    int v = kIndex[static_cast<uint8_t>(text[i])];
    if (v < 0) return Illegal(i);
    acc = (acc << 5) | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // Whole bytes never produce these tails: 3 characters hold 15 bits, so one byte, which 2
  // characters already carry. The position reported is the start of the final group, 24 for a text
  // of 25.
  size_t tail = text.size() % 8;
  if (tail == 1 || tail == 3 || tail == 6) return Illegal(text.size() - tail);
  return out;
}

}  // namespace kuvra
