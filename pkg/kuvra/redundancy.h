// Erasure-coding settings of a segment.
#pragma once

#include <cstdint>

namespace kuvra {

enum class RedundancyAlgorithm : uint8_t {
  InvalidRedundancyAlgorithm = 0,
  ReedSolomon = 1,
};

struct RedundancyScheme {
  RedundancyAlgorithm Algorithm = RedundancyAlgorithm::InvalidRedundancyAlgorithm;
  int32_t ShareSize = 0;       // bytes of one erasure share
  int16_t RequiredShares = 0;  // shares needed to rebuild a stripe
  int16_t RepairShares = 0;    // repair threshold
  int16_t OptimalShares = 0;   // success threshold
  int16_t TotalShares = 0;     // shares made per stripe

  // True when all six fields are 0.
  bool IsZero() const { return *this == RedundancyScheme{}; }

  friend bool operator==(const RedundancyScheme&, const RedundancyScheme&) = default;
};

}  // namespace kuvra
