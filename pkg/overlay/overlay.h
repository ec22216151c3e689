// The satellite's node registry, as far as the client side knows it: its metrics
// scope and its two error values.
//
// The gateway calls nothing here. The segment store includes this header so
// that the scope is registered when the store's code is linked in: the
// registry walk (the debug endpoint's "/stats" and "/funcs", telemetry)
// lists it beside the store's own scope. A header-only library of its own
// keeps the scope's name in one place and out of the segment store's code.
#pragma once

#include "platform/errs/errs.h"
#include "platform/metrics/metrics.h"

namespace kuvra::pkg::overlay {

inline metrics::Scope& mon = metrics::Package("pkg/overlay");

// "empty node ID"
inline const Error ErrEmptyNode = Error::Sentinel("empty node ID");
// "bucket not found"
inline const Error ErrBucketNotFound = Error::Sentinel("bucket not found");

}  // namespace kuvra::pkg::overlay
