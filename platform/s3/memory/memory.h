// A gateway back end that keeps buckets and objects in memory: the test
// back end that proves the S3 framework before any storage exists. For tests
// and the test server only; never linked into the product.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/s3/object_layer.h"

namespace kuvra::platform::s3::memory {

struct Options {
  // Delay CopyObject and CompleteMultipartUpload by this much (to exercise
  // the whitespace keep-alive of long operations).
  std::chrono::milliseconds slow_ops{0};
  // Read bodies and keep only their size and digest (a sink for throughput
  // measurements); GETs of such objects answer their stored length in zero
  // bytes.
  bool discard_data = false;
};

// A gateway ("memory") whose layers share one store. Safe for concurrent use.
std::unique_ptr<Gateway> NewGateway(Options options = {});

}  // namespace kuvra::platform::s3::memory
