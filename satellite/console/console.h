// Package console: the satellite's web console. The gateway never calls it; the
// segment store includes it for its start-up only, which registers its
// metrics scope (nothing is recorded in it).
#pragma once

#include "platform/metrics/metrics.h"

namespace kuvra::satellite::console {

inline metrics::Scope& mon = metrics::Package("satellite/console");

}  // namespace kuvra::satellite::console
