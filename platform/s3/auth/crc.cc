/*
 * Computes running CRCs by three routes: zlib for CRC32, the SSE4.2 instruction for CRC32C where
 * the CPU has it, and a shared table routine for the remaining cases. Tables are built at compile
 * time per width and polynomial. Sliced and Crc32cHardware invert the value on entry and exit, so
 * a finished checksum can be passed back in to continue.
 */
#include "platform/s3/auth/crc.h"

#include <zlib.h>

#include <array>
#include <cstring>
#include <limits>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace kuvra::platform::s3::auth {
namespace {

// Slicing-by-8 tables of a reflected CRC: table[0] is the byte table,
// table[k][b] advances table[k-1][b] by one more zero byte.
template <typename T, T kPoly>
struct Tables {
  std::array<std::array<T, 256>, 8> t{};
  constexpr Tables() {
    for (unsigned b = 0; b < 256; ++b) {
      T c = b;
      // Works from the low bit up. For b = 128, seven shifts leave 1 and the eighth gives kPoly,
      // so t[0][128] is kPoly.
      for (int i = 0; i < 8; ++i) c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
      t[0][b] = c;
    }
    for (unsigned b = 0; b < 256; ++b) {
      for (int k = 1; k < 8; ++k) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xff];
    }
  }
};

template <typename T, T kPoly>
T Sliced(T crc, const uint8_t* p, size_t n) {
  static constexpr Tables<T, kPoly> kTables;
  const auto& t = kTables.t;
  crc = ~crc;
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);  // little-endian host
    // The CRC is folded into the bytes it lines up with: all eight for a 64-bit CRC, only the
    // first four for a 32-bit one. The first byte uses t[7] because seven more bytes follow it in
    // the block.
    if constexpr (sizeof(T) == 8) {
      w ^= crc;
      crc = t[7][w & 0xff] ^ t[6][(w >> 8) & 0xff] ^ t[5][(w >> 16) & 0xff] ^ t[4][(w >> 24) & 0xff] ^
            t[3][(w >> 32) & 0xff] ^ t[2][(w >> 40) & 0xff] ^ t[1][(w >> 48) & 0xff] ^ t[0][w >> 56];
    } else {
      auto lo = static_cast<uint32_t>(w) ^ crc;
      auto hi = static_cast<uint32_t>(w >> 32);
      crc = t[7][lo & 0xff] ^ t[6][(lo >> 8) & 0xff] ^ t[5][(lo >> 16) & 0xff] ^ t[4][lo >> 24] ^
            t[3][hi & 0xff] ^ t[2][(hi >> 8) & 0xff] ^ t[1][(hi >> 16) & 0xff] ^ t[0][hi >> 24];
    }
    p += 8;
    n -= 8;
  }
  while (n-- > 0) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xff];
  return ~crc;
}

#if defined(__x86_64__)
// The target attribute enables SSE4.2 for this function alone, so call it only after HasSse42
// returned true. Single bytes are taken until p is 8-byte aligned, then whole words, then the
// tail.
__attribute__((target("sse4.2"))) uint32_t Crc32cHardware(uint32_t crc, const uint8_t* p, size_t n) {
  uint64_t c = ~crc;
  while (n > 0 && (reinterpret_cast<uintptr_t>(p) & 7) != 0) {
    c = _mm_crc32_u8(static_cast<uint32_t>(c), *p++);
    --n;
  }
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    c = _mm_crc32_u64(c, w);
    p += 8;
    n -= 8;
  }
  while (n-- > 0) c = _mm_crc32_u8(static_cast<uint32_t>(c), *p++);
  return ~static_cast<uint32_t>(c);
}

bool HasSse42() {
  static const bool has = __builtin_cpu_supports("sse4.2");
  return has;
}
#endif

}  // namespace

uint32_t Crc32(uint32_t crc, const uint8_t* data, size_t n) {
  // crc32_z takes a size_t length; older zlibs only crc32 with uInt.
  while (n > 0) {
    // With a 32-bit uInt, 5 GiB takes two steps: 4294967295 bytes, then 1073741825. For n = 0 zlib
    // is not called and crc comes back unchanged, even with null data.
    size_t step = n > std::numeric_limits<uInt>::max() ? std::numeric_limits<uInt>::max() : n;
    crc = static_cast<uint32_t>(::crc32(crc, data, static_cast<uInt>(step)));
    data += step;
    n -= step;
  }
  return crc;
}

uint32_t Crc32cPortable(uint32_t crc, const uint8_t* data, size_t n) {
  return Sliced<uint32_t, 0x82F63B78u>(crc, data, n);
}

uint32_t Crc32c(uint32_t crc, const uint8_t* data, size_t n) {
#if defined(__x86_64__)
  if (HasSse42()) return Crc32cHardware(crc, data, n);
#endif
  return Crc32cPortable(crc, data, n);
}

uint64_t Crc64Nvme(uint64_t crc, const uint8_t* data, size_t n) {
  return Sliced<uint64_t, 0x9A6C9329AC4BC9B5ull>(crc, data, n);
}

}  // namespace kuvra::platform::s3::auth
