// Package overlay: the satellite's node registry. The gateway never calls
// it; the segment store includes it for its start-up only, which registers
// its metrics scope and its two error values.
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
