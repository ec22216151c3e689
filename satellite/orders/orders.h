// Package orders: the satellite's order handling. The gateway never calls it; the
// segment store includes it for its start-up only, which registers its
// metrics scope (nothing is recorded in it).
#pragma once

#include "platform/metrics/metrics.h"

namespace kuvra::satellite::orders {

inline metrics::Scope& mon = metrics::Package("satellite/orders");

}  // namespace kuvra::satellite::orders
