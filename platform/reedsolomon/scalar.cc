/*
 * Computes Reed-Solomon shares and rebuilds stripes with plain loops of field multiplications and
 * XORs. The constructor derives the encoding matrix once, EncodeSingle multiplies one of its rows
 * by the chunks, and Reconstruct inverts the rows of the shares it is given. InvertMatrix serves
 * both the constructor and Reconstruct.
 */
#include "platform/reedsolomon/scalar.h"

#include <utility>

#include "platform/reedsolomon/gf256.h"

namespace kuvra::platform::reedsolomon {

// Applies each row operation to m and to an identity matrix, which has become the inverse once m
// is the identity. On false, m is left partly reduced.
bool InvertMatrix(std::vector<uint8_t>& m, int k) {
  std::vector<uint8_t> inv(k * k, 0);
  for (int i = 0; i < k; i++) inv[i * k + i] = 1;
  for (int c = 0; c < k; c++) {
    int piv = c;
    while (piv < k && m[piv * k + c] == 0) piv++;
    if (piv == k) return false;
    for (int j = 0; j < k; j++) {
      std::swap(m[piv * k + j], m[c * k + j]);
      std::swap(inv[piv * k + j], inv[c * k + j]);
    }
    uint8_t f = gf::Inv(m[c * k + c]);
    for (int j = 0; j < k; j++) {
      m[c * k + j] = gf::Mul(m[c * k + j], f);
      inv[c * k + j] = gf::Mul(inv[c * k + j], f);
    }
    for (int r = 0; r < k; r++) {
      if (r == c || m[r * k + c] == 0) continue;
      // g is copied first because the loop sets m[r * k + c] to zero at j = c, while later columns
      // still need the factor.
      uint8_t g = m[r * k + c];
      for (int j = 0; j < k; j++) {
        m[r * k + j] ^= gf::Mul(g, m[c * k + j]);
        inv[r * k + j] ^= gf::Mul(g, inv[c * k + j]);
      }
    }
  }
  m = std::move(inv);
  return true;
}

ScalarFEC::ScalarFEC(int k, int n) : k_(k), n_(n), matrix_(static_cast<size_t>(n) * k) {
  std::vector<uint8_t> v(static_cast<size_t>(n) * k);
  for (int r = 0; r < n; r++) {
    for (int c = 0; c < k; c++) v[r * k + c] = gf::Pow(gf::Point(r), c);
  }
  std::vector<uint8_t> t(v.begin(), v.begin() + k * k);
  // The points are distinct for k <= 256, so this Vandermonde block has an inverse.
  InvertMatrix(t, k);
  for (int r = 0; r < n; r++) {
    for (int c = 0; c < k; c++) {
      uint8_t acc = 0;
      for (int j = 0; j < k; j++) acc ^= gf::Mul(v[r * k + j], t[j * k + c]);
      matrix_[r * k + c] = acc;
    }
  }
}

void ScalarFEC::EncodeSingle(io::ConstByteSpan input, io::ByteSpan output, int num) const {
  const size_t s = input.size() / k_;
  for (size_t t = 0; t < s; t++) {
    uint8_t acc = 0;
    for (int j = 0; j < k_; j++) acc ^= gf::Mul(matrix_[num * k_ + j], input[j * s + t]);
    output[t] = acc;
  }
}

errs::Error ScalarFEC::Reconstruct(std::span<const int> numbers,
                                   std::span<const io::ConstByteSpan> shares,
                                   io::ByteSpan dst) const {
  if (static_cast<int>(numbers.size()) != k_ || shares.size() != numbers.size()) {
    return errs::Error::New("scalar: need exactly k shares");
  }
  const size_t s = shares[0].size();
  if (dst.size() != s * k_) return errs::Error::New("scalar: wrong output length");
  std::vector<uint8_t> sub(k_ * k_);
  for (int i = 0; i < k_; i++) {
    if (numbers[i] < 0 || numbers[i] >= n_ || shares[i].size() != s) {
      return errs::Error::New("scalar: bad share");
    }
    for (int c = 0; c < k_; c++) sub[i * k_ + c] = matrix_[numbers[i] * k_ + c];
  }
  // Row i of sub belongs to shares[i]. A repeated number gives two equal rows, which makes the
  // matrix singular.
  if (!InvertMatrix(sub, k_)) return errs::Error::New("scalar: duplicate shares");
  for (int j = 0; j < k_; j++) {
    for (size_t t = 0; t < s; t++) {
      uint8_t acc = 0;
      for (int i = 0; i < k_; i++) acc ^= gf::Mul(sub[j * k_ + i], shares[i][t]);
      dst[j * s + t] = acc;
    }
  }
  return {};
}

}  // namespace kuvra::platform::reedsolomon
