// The gateway back end's limits and their defaults, written once: the
// configuration keys (`server.*`, `multipart.*`) take their defaults from
// here, and so do GatewayOptions and the multipart registry when a test or
// a caller leaves them out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/env/env.h"

namespace kuvra::pkg::vemzagw {

// How long a write or delete of an object waits behind another one of the
// same key before it answers 503 SlowDown (`server.writer-wait`).
inline constexpr std::chrono::milliseconds kDefaultWriterWait = std::chrono::seconds(30);
// Memory kept for listings to go on from one page to the next
// (`server.listing-cache-size`).
inline constexpr int64_t kDefaultListingCacheSize = int64_t{64} << 20;
// How long a multipart upload may go without a request and without a part
// being received before it is given up (`multipart.idle-limit`): a client
// that sent later parts and went away must not hold their requests, their
// spool files and the upload's task for ever.
inline constexpr std::chrono::milliseconds kDefaultMultipartIdle = std::chrono::minutes(5);
// The most multipart uploads pending at once (`multipart.max-pending`).
inline constexpr int kDefaultMaxPendingUploads = 1000;
// The most bytes of part bodies on disk at once (`multipart.spool-size`).
inline constexpr int64_t kDefaultSpoolSize = int64_t{1} << 30;
// How many completions the registry keeps, and for how long after they
// ended, for Complete requests that are sent again (not configurable).
inline constexpr size_t kCompletionsKept = 1000;
inline constexpr std::chrono::milliseconds kCompletionKeepTime = std::chrono::minutes(10);

// The back end's bounds, as the gateway command configures them, and the
// Env its part spool and registries run on.
struct GatewayOptions {
  std::chrono::milliseconds writer_wait = kDefaultWriterWait;
  int64_t listing_cache_size = kDefaultListingCacheSize;  // 0: none
  std::chrono::milliseconds multipart_idle = kDefaultMultipartIdle;
  int max_pending_uploads = kDefaultMaxPendingUploads;
  int64_t spool_size = kDefaultSpoolSize;
  std::string spool_dir;  // "": the system's temporary directory
  platform::env::Env env;
};

}  // namespace kuvra::pkg::vemzagw
