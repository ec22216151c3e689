/*
 * Treats the bytes as one big number and converts it between base 256 and base 58 by repeated
 * multiply and add, least significant digit first, reversing the digits on output. Leading zeros
 * add nothing to that number, so they are counted apart and put back as "1" characters or zero
 * bytes. The check variants wrap the payload in a version byte and a double SHA-256 checksum and
 * go through the plain codec.
 */
#include "pkg/kuvra/base58.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "pkg/pkcrypto/hash.h"

namespace kuvra {

const Error ErrBase58Checksum = Error::Sentinel("checksum error");
const Error ErrBase58InvalidFormat = Error::Sentinel("invalid format: version and/or checksum bytes missing");

namespace {

constexpr char kAlphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

constexpr std::array<int8_t, 256> MakeIndex() {
  std::array<int8_t, 256> idx{};
  for (auto& v : idx) v = -1;
  for (int i = 0; i < 58; ++i) idx[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return idx;
}
constexpr std::array<int8_t, 256> kIndex = MakeIndex();

std::array<uint8_t, 4> Checksum(io::ConstByteSpan data) {
  auto first = pkg::pkcrypto::SHA256Hash(data);
  auto second = pkg::pkcrypto::SHA256Hash(first);
  return {second[0], second[1], second[2], second[3]};
}

}  // namespace

std::string Base58Encode(io::ConstByteSpan data) {
  size_t zeros = 0;
  while (zeros < data.size() && data[zeros] == 0) ++zeros;
  // log(256)/log(58) < 1.37; digits little-endian in base 58.
  std::vector<uint8_t> digits;
  digits.reserve((data.size() - zeros) * 138 / 100 + 1);
  for (size_t i = zeros; i < data.size(); ++i) {
    uint32_t carry = data[i];
    // Multiplies the number so far by 256 and adds the new byte. For the bytes 01 00, digits is
    // {1} after the first; the second gives 256 = 4 * 58 + 24, so digits becomes {24, 4} and the
    // text is "5R".
    for (auto& d : digits) {
      carry += static_cast<uint32_t>(d) << 8;
      d = static_cast<uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry > 0) {
      digits.push_back(static_cast<uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  std::string out(zeros, '1');
  out.reserve(zeros + digits.size());
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(kAlphabet[*it]);
  return out;
}

std::optional<io::Bytes> Base58Decode(std::string_view text) {
  if (text.size() > kMaxBase58TextLength) return std::nullopt;
  size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  // Bytes little-endian in base 256.
  std::vector<uint8_t> bytes;
  bytes.reserve(text.size());
  for (size_t i = ones; i < text.size(); ++i) {
    // The cast to unsigned keeps a char above 127 from turning into a negative index.
    int v = kIndex[static_cast<uint8_t>(text[i])];
    if (v < 0) return std::nullopt;
    uint32_t carry = static_cast<uint32_t>(v);
    for (auto& b : bytes) {
      carry += static_cast<uint32_t>(b) * 58;
      b = static_cast<uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    // At most 57 is left to carry here, so the number grows by no more than one byte per
    // character.
    while (carry > 0) {
      bytes.push_back(static_cast<uint8_t>(carry & 0xff));
      carry >>= 8;
    }
  }
  io::Bytes out(ones, 0);
  out.insert(out.end(), bytes.rbegin(), bytes.rend());
  return out;
}

std::string Base58CheckEncode(io::ConstByteSpan payload, uint8_t version) {
  io::Bytes buf;
  buf.reserve(1 + payload.size() + 4);
  buf.push_back(version);
  buf.insert(buf.end(), payload.begin(), payload.end());
  auto sum = Checksum(buf);
  buf.insert(buf.end(), sum.begin(), sum.end());
  return Base58Encode(buf);
}

Result<Base58CheckResult> Base58CheckDecode(std::string_view text) {
  auto decoded = Base58Decode(text);
  // Version and checksum take 5 bytes, so exactly 5 means an empty payload. This test has to come
  // before the size - 4 below, which would wrap around for shorter data.
  if (!decoded || decoded->size() < 5) return ErrBase58InvalidFormat;
  const io::Bytes& d = *decoded;
  auto sum = Checksum(io::ConstByteSpan(d.data(), d.size() - 4));
  if (!std::equal(sum.begin(), sum.end(), d.end() - 4)) return ErrBase58Checksum;
  Base58CheckResult r;
  r.version = d[0];
  r.payload.assign(d.begin() + 1, d.end() - 4);
  return r;
}

}  // namespace kuvra
