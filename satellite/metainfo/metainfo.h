// Package metainfo: the satellite's side of the segment service. The gateway never calls it; the
// segment store includes it for its start-up only, which registers its
// metrics scope (nothing is recorded in it).
#pragma once

#include "platform/metrics/metrics.h"

namespace kuvra::satellite::metainfo {

inline metrics::Scope& mon = metrics::Package("satellite/metainfo");

}  // namespace kuvra::satellite::metainfo
