// Pieces of the metadata database shared by its bucket and object halves.
#pragma once

#include "pkg/metainfo/kvmetainfo/kvmetainfo.h"
#include "pkg/pb/streams.pb.h"
#include "platform/metrics/metrics.h"

namespace kuvra::pkg::metainfo::kvmetainfo {

extern metrics::Scope& mon;

// What GetInfo learns besides the Object.
struct DB::ObjectInfo {
  std::string fullpath;       // bucket "/" object path, in clear
  std::string encrypted_path;  // the bucket in clear, the rest encrypted
  storage::segments::Meta last_segment_meta;
  ::streams::StreamInfo stream_info;
  ::streams::StreamMeta stream_meta;
  // The last segment's pointer when it is kept inline.
  std::optional<uplink::metainfo::Pointer> inline_pointer;
};

}  // namespace kuvra::pkg::metainfo::kvmetainfo
