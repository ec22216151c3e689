// The process-wide pool that deletes the pieces of removed segments on
// their storage nodes in the background (see DeleteOptions in store.h).
#pragma once

#include <memory>
#include <string>

#include "pkg/storage/ec/client.h"
#include "uplink/metainfo/client.h"

namespace kuvra::pkg::storage::segments {

// Deletes the pieces named by limits through ec: queued for the pool, or at
// once on the caller's thread when the queue is full. Failures are logged
// with the segment key; nothing is reported to the caller.
void SubmitPieceDeletes(std::shared_ptr<ec::Client> ec, uplink::metainfo::LimitList limits, std::string key);

}  // namespace kuvra::pkg::storage::segments
