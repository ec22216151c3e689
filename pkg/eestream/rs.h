// Erasure coding of segment streams. A segment's bytes are
// cut into stripes, each stripe is coded into n shares of which any k give
// it back, and piece i is share i of every stripe in turn.
//
// This header holds the erasure scheme over the Reed-Solomon coder and the
// redundancy strategy that adds the repair and optimal thresholds.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "platform/errs/result.h"
#include "platform/io/io.h"
#include "platform/reedsolomon/reedsolomon.h"

namespace kuvra::pkg::eestream {

// The error class of this package.
inline const ErrorClass kEestreamError{"eestream error"};

// One share handed to ErasureScheme::Decode: its number and its bytes.
using Share = platform::reedsolomon::Share;

// How a stripe is coded into shares. Implementations are immutable and safe
// for concurrent use by multiple threads.
class ErasureScheme {
 public:
  virtual ~ErasureScheme() = default;

  // Rebuilds the stripe from the shares (distinct numbers, ErasureShareSize
  // bytes each) into out, resized to StripeSize (no allocation when its
  // capacity suffices). Wrong shares are corrected in their buffers where
  // possible. Fails with the coder's ErrNotEnoughShares or ErrTooManyErrors
  // (compare with Is), or an error for malformed arguments.
  virtual kuvra::Error Decode(io::Bytes& out, std::span<Share> shares) const = 0;

  // Hands every share of one stripe to output, numbers 0 to n-1 in order;
  // a share's bytes are valid only during that call.
  using OutputFunc = std::function<void(int num, io::ConstByteSpan share)>;
  virtual kuvra::Error Encode(io::ConstByteSpan stripe, const OutputFunc& output) const = 0;

  // Writes share num of the stripe into share (ErasureShareSize bytes).
  virtual kuvra::Error EncodeSingle(io::ConstByteSpan stripe, io::ByteSpan share, int num) const = 0;

  virtual int ErasureShareSize() const = 0;
  virtual int RequiredCount() const = 0;
  virtual int StripeSize() const = 0;
  virtual int TotalCount() const = 0;
};

using ErasureSchemePtr = std::shared_ptr<const ErasureScheme>;

// The Reed-Solomon scheme over fc with shares of erasure_share_size bytes.
// Fails (class Error) when the share size is not positive or the stripe
// size (k x share size) does not fit in 32 bits, so that no operation
// divides by zero or overflows.
Result<ErasureSchemePtr> NewRSScheme(std::shared_ptr<const platform::reedsolomon::FEC> fc,
                                     int erasure_share_size);

// The coder for k of n and the scheme with that share size; a refusal of k
// and n by the coder is wrapped in Error.
Result<ErasureSchemePtr> NewRSSchemeFor(int k, int n, int erasure_share_size);

// An erasure scheme with the thresholds of an upload:
// k <= RepairThreshold() <= OptimalThreshold() <= n. A plain value; copies
// share the scheme.
class RedundancyStrategy {
 public:
  RedundancyStrategy() = default;

  const ErasureSchemePtr& Scheme() const { return scheme_; }
  int RepairThreshold() const { return repair_; }
  int OptimalThreshold() const { return optimal_; }

  // The scheme's operations.
  kuvra::Error Decode(io::Bytes& out, std::span<Share> shares) const { return scheme_->Decode(out, shares); }
  kuvra::Error Encode(io::ConstByteSpan stripe, const ErasureScheme::OutputFunc& output) const {
    return scheme_->Encode(stripe, output);
  }
  kuvra::Error EncodeSingle(io::ConstByteSpan stripe, io::ByteSpan share, int num) const {
    return scheme_->EncodeSingle(stripe, share, num);
  }
  int ErasureShareSize() const { return scheme_->ErasureShareSize(); }
  int RequiredCount() const { return scheme_->RequiredCount(); }
  int StripeSize() const { return scheme_->StripeSize(); }
  int TotalCount() const { return scheme_->TotalCount(); }

 private:
  friend Result<RedundancyStrategy> NewRedundancyStrategy(ErasureSchemePtr, int, int);
  ErasureSchemePtr scheme_;
  int repair_ = 0;
  int optimal_ = 0;
};

// A strategy over scheme; a threshold of 0 means n. Fails (class Error) with
// "negative repair threshold", "repair threshold less than required count",
// "repair threshold greater than total count", "negative optimal threshold",
// "optimal threshold less than required count", "optimal threshold greater
// than total count" or "repair threshold greater than optimal threshold",
// checked in that order.
Result<RedundancyStrategy> NewRedundancyStrategy(ErasureSchemePtr scheme, int repair_threshold,
                                                 int optimal_threshold);

// The fields of a stored redundancy scheme as the satellite hands them out
// (an absent message reads as all zero).
struct RedundancyParams {
  int32_t min_req = 0;
  int32_t total = 0;
  int32_t repair_threshold = 0;
  int32_t success_threshold = 0;
  int32_t erasure_share_size = 0;
};

// The strategy of a stored scheme: the coder for k = min_req and n = total
// (its refusal wrapped in Error), the scheme with erasure_share_size, and
// the thresholds repair_threshold and success_threshold.
Result<RedundancyStrategy> NewRedundancyStrategyFromParams(const RedundancyParams& p);

}  // namespace kuvra::pkg::eestream

namespace pointerdb {
class RedundancyScheme;
}  // namespace pointerdb

namespace kuvra::pkg::eestream {

// NewRedundancyStrategyFromParams of the stored scheme message (nullptr
// reads as all zero).
Result<RedundancyStrategy> NewRedundancyStrategyFromProto(const pointerdb::RedundancyScheme* scheme);

}  // namespace kuvra::pkg::eestream
