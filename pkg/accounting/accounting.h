// Package accounting: the satellite's bandwidth and storage accounting. The gateway never calls it; the
// segment store includes it for its start-up only, which registers its
// metrics scope (nothing is recorded in it).
#pragma once

#include "platform/metrics/metrics.h"

namespace kuvra::pkg::accounting {

inline metrics::Scope& mon = metrics::Package("pkg/accounting");

}  // namespace kuvra::pkg::accounting
