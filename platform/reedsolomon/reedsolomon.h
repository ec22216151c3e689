// Reed-Solomon forward error correction over GF(2^8) (polynomial 0x11d,
// generator 2) with a systematic encoding matrix E = V x T^-1.
//
// V is the n x k Vandermonde matrix V[r][c] = p_r^c over the evaluation
// points p_0 = 0 and p_r = 2^r (r >= 1), with 0^0 = 1; T is its top k x k
// block. Shares 0..k-1 of a stripe are its k consecutive chunks unchanged;
// share r >= k holds, byte by byte, the sum over j of E[r][j] x chunk j.
// Equivalently share r is the value at p_r of the polynomial (of degree < k)
// whose coefficients are T^-1 times the chunks, which is what the error
// correction works on.
//
// Decoding of m >= k shares:
//   m == k       the stripe is rebuilt without any check;
//   m == k + 1   a wrong share is detected and reported as ErrNotEnoughShares;
//   m >= k + 2   up to (m - k) / 2 wrong shares are corrected (in the share
//                buffers given), else ErrTooManyErrors.
//
// The bulk multiply-add runs on ISA-L's SIMD kernels with our own matrix.
// A FEC is immutable after construction apart from an internal cache of
// decode tables (guarded by a mutex); it is safe for concurrent use by
// multiple threads.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "platform/errs/result.h"
#include "platform/io/io.h"

namespace kuvra::platform::reedsolomon {

// "not enough shares": fewer than k shares, or a wrong share was detected
// among k + 1 and cannot be corrected. Compare with Is.
extern const errs::Error ErrNotEnoughShares;
// "too many errors": more wrong shares than can be corrected.
extern const errs::Error ErrTooManyErrors;

// One share of a stripe handed to Decode: its number (0..n-1) and its bytes.
// Decode may rewrite the bytes of a wrong share with the corrected ones.
struct Share {
  int number = 0;
  io::ByteSpan data;
};

class FEC {
 public:
  // Builds the coder for k required and n total shares. Fails with
  // "requires 1 <= k <= n <= 256" for other values.
  static Result<std::shared_ptr<const FEC>> New(int k, int n);

  FEC(const FEC&) = delete;
  FEC& operator=(const FEC&) = delete;

  int Required() const { return k_; }
  int Total() const { return n_; }

  // The n x k encoding matrix, row after row.
  std::span<const uint8_t> Matrix() const { return matrix_; }

  // Computes every share of the stripe `input` (k chunks of equal length)
  // and hands them to output in the order 0..n-1. A share's bytes are valid
  // only during that call. Fails with "input length must be a multiple of %d".
  using OutputFunc = std::function<void(int num, io::ConstByteSpan share)>;
  errs::Error Encode(io::ConstByteSpan input, const OutputFunc& output) const;

  // Writes share num of the stripe into output. Fails, checked in this
  // order, with "num must be non-negative", "num must be less than %d" (n),
  // "input length must be a multiple of %d" (k), "output length must be %d".
  errs::Error EncodeSingle(io::ConstByteSpan input, io::ByteSpan output, int num) const;

  // Rebuilds the stripe from the given shares (any order, distinct numbers,
  // equal lengths s) into dst, which must be k x s bytes. Corrects wrong
  // shares as described above; corrections are written into the share
  // buffers only when decoding succeeds. Fails with ErrNotEnoughShares,
  // ErrTooManyErrors, or a plain error for malformed arguments.
  errs::Error Decode(std::span<Share> shares, io::ByteSpan dst) const;

 private:
  // How a given set of share numbers is decoded: the first k of them (by
  // number) are the inputs; the outputs are the missing data chunks and then
  // re-encodings of the other shares to check them against.
  struct Plan {
    std::vector<uint8_t> inputs;   // k share numbers
    std::vector<uint8_t> outputs;  // missing data chunk numbers, then extra share numbers
    int missing = 0;               // how many outputs are data chunks
    std::vector<uint8_t> tables;   // ISA-L tables for the output rows
    // Error location by syndromes (empty when every field element is a
    // point, so that no shift exists): all share numbers in order, their
    // evaluation points shifted to be non-zero, and the weights of the
    // dual code.
    std::vector<uint8_t> all, points, weights;
  };
  using ShareSet = std::array<uint64_t, 4>;

  FEC(int k, int n);
  errs::Error Init();

  std::shared_ptr<const Plan> PlanFor(const ShareSet& set) const;
  std::shared_ptr<const Plan> MakePlan(const ShareSet& set) const;

  // Runs the plan over shares (indexed by share number through by_num) into
  // dst and the check buffer; true when every extra share matched.
  bool RunPlan(const Plan& plan, Share* const* by_num, io::ByteSpan dst, uint8_t* check,
               size_t s) const;

  // The share numbers that are wrong at byte position t, found from the
  // syndromes of the whole set; false when they cannot be located (more
  // than (m - k) / 2 wrong).
  bool Locate(const Plan& plan, Share* const* by_num, size_t t, std::vector<int>& bad) const;

  errs::Error Correct(const Plan& plan, std::span<Share> shares, Share* const* by_num,
                      io::ByteSpan dst, size_t s) const;
  errs::Error CorrectEachPosition(const Plan& plan, std::span<Share> shares, Share* const* by_num,
                                  io::ByteSpan dst, size_t s) const;

  const int k_;
  const int n_;
  std::vector<uint8_t> matrix_;                     // n x k
  std::vector<std::vector<uint8_t>> row_tables_;    // one per share >= k, for EncodeSingle
  std::vector<uint8_t> parity_tables_;              // all rows >= k, for Encode

  static constexpr size_t kMaxPlans = 64;
  mutable std::mutex mu_;
  mutable std::map<ShareSet, std::shared_ptr<const Plan>> plans_;
};

// Finds the polynomial P of degree < k that agrees with all but at most e of
// the m values y[i] at the distinct points x[i] (m >= k + 2e), by the
// Berlekamp-Welch method. Writes its k coefficients (lowest first) to p and
// answers true; answers false when no such polynomial exists.
bool BerlekampWelch(const uint8_t* x, const uint8_t* y, int m, int k, int e, uint8_t* p);

}  // namespace kuvra::platform::reedsolomon
