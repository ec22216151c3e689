// The logging layer: decorators of the framework's gateway and object-layer
// interfaces that forward every call unchanged and write one error-level
// record ("gateway error:" with the field "error") for each error that is
// not one of the framework's ordinary bucket/object answers.
//
// The wrappers hold references only (the wrapped objects and the logger
// are owned elsewhere and outlive them) and no mutable state: safe for
// concurrent use when the wrapped objects are.
#pragma once

#include <memory>

#include "platform/log/log.h"
#include "platform/s3/object_layer.h"

namespace kuvra::pkg::vemzagw {

namespace s3 = platform::s3;

// A gateway whose object layers log their failures to logger.
std::shared_ptr<s3::Gateway> Logging(std::shared_ptr<s3::Gateway> gateway, log::Logger logger);

// Whether err belongs to the framework's bucket/object error family (records
// of exactly a bucket name and an object name).
// Also called vemzaError.
bool IsVemzaError(const kuvra::Error& err);

}  // namespace kuvra::pkg::vemzagw
