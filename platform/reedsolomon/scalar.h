// A plain, byte-at-a-time Reed-Solomon coder with the same matrix as FEC,
// built without the SIMD kernels or ISA-L's matrix inversion. It is slow
// and exists as the reference that FEC is checked against.
//
// Immutable after construction; safe for concurrent use.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/errs/result.h"
#include "platform/io/io.h"

namespace kuvra::platform::reedsolomon {

class ScalarFEC {
 public:
  // REQUIRES: 1 <= k <= n <= 256.
  ScalarFEC(int k, int n);

  // The n x k encoding matrix, row after row.
  const std::vector<uint8_t>& Matrix() const { return matrix_; }

  // Share num of the stripe input (k x s bytes) into output (s bytes).
  void EncodeSingle(io::ConstByteSpan input, io::ByteSpan output, int num) const;

  // Rebuilds the stripe (k x s bytes) into dst from exactly k distinct
  // shares, without any check. Fails when the arguments are malformed.
  errs::Error Reconstruct(std::span<const int> numbers,
                          std::span<const io::ConstByteSpan> shares, io::ByteSpan dst) const;

 private:
  int k_, n_;
  std::vector<uint8_t> matrix_;
};

// Inverts the k x k matrix m in place by Gauss-Jordan elimination; false
// when it is singular.
bool InvertMatrix(std::vector<uint8_t>& m, int k);

}  // namespace kuvra::platform::reedsolomon
