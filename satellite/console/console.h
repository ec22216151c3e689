// The satellite's web console, as far as the client side knows it: its
// metrics scope.
//
// The gateway calls nothing here. The segment store includes this header so
// that the scope is registered when the store's code is linked in: the
// registry walk (the debug endpoint's "/stats" and "/funcs", telemetry)
// lists it beside the store's own scope. A header-only library of its own
// keeps the scope's name in one place and out of the segment store's code.
#pragma once

#include "platform/metrics/metrics.h"

namespace kuvra::satellite::console {

inline metrics::Scope& mon = metrics::Package("satellite/console");

}  // namespace kuvra::satellite::console
