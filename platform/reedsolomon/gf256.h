// Scalar arithmetic in GF(2^8) with the reducing polynomial
// x^8 + x^4 + x^3 + x^2 + 1 (0x11d) and generator 2, by log/exp tables.
//
// Used where single field elements are handled (matrices, error location);
// bulk multiply-add over buffers goes through the SIMD kernels instead.
// All functions are pure and safe for concurrent use.
#pragma once

#include <array>
#include <cstdint>

namespace kuvra::platform::reedsolomon::gf {

struct Tables {
  std::array<uint8_t, 512> exp{};  // exp[i] = 2^i, doubled to skip a modulo
  std::array<uint8_t, 256> log{};  // log[0] unused
};

constexpr Tables MakeTables() {
  Tables t;
  unsigned x = 1;
  for (int i = 0; i < 255; i++) {
    t.exp[i] = static_cast<uint8_t>(x);
    t.log[x] = static_cast<uint8_t>(i);
    x <<= 1;
    if (x & 0x100) x ^= 0x11d;
  }
  for (int i = 255; i < 512; i++) t.exp[i] = t.exp[i - 255];
  return t;
}

inline constexpr Tables kTables = MakeTables();

constexpr uint8_t Mul(uint8_t a, uint8_t b) {
  if (a == 0 || b == 0) return 0;
  return kTables.exp[kTables.log[a] + kTables.log[b]];
}

// The inverse of a non-zero element (0 for 0, which has none).
constexpr uint8_t Inv(uint8_t a) {
  if (a == 0) return 0;
  return kTables.exp[255 - kTables.log[a]];
}

constexpr uint8_t Div(uint8_t a, uint8_t b) { return Mul(a, Inv(b)); }

// 2^i for i >= 0.
constexpr uint8_t Exp(int i) { return kTables.exp[i % 255]; }

// a^e with 0^0 = 1.
constexpr uint8_t Pow(uint8_t a, int e) {
  if (e == 0) return 1;
  if (a == 0) return 0;
  return kTables.exp[(kTables.log[a] * e) % 255];
}

// The evaluation point of share r: 0 for share 0, 2^r for the others.
constexpr uint8_t Point(int r) { return r == 0 ? 0 : Exp(r); }

}  // namespace kuvra::platform::reedsolomon::gf
