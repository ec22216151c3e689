// Erasure-coding settings of a segment.
#pragma once

#include <cstdint>

namespace kuvra {

enum class RedundancyAlgorithm : uint8_t {
  InvalidRedundancyAlgorithm = 0,
  ReedSolomon = 1,
};

struct RedundancyScheme {
  RedundancyAlgorithm algorithm = RedundancyAlgorithm::InvalidRedundancyAlgorithm;
  int32_t share_size = 0;       // bytes of one erasure share
  int16_t required_shares = 0;  // shares needed to rebuild a stripe
  int16_t repair_shares = 0;    // repair threshold
  int16_t optimal_shares = 0;   // success threshold
  int16_t total_shares = 0;     // shares made per stripe

  // True when all six fields are 0.
  bool IsZero() const { return *this == RedundancyScheme{}; }

  friend bool operator==(const RedundancyScheme&, const RedundancyScheme&) = default;
};

}  // namespace kuvra
