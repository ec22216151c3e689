// Stores and reads one segment, the unit for which the
// satellite keeps a pointer. An encrypted segment of at most the inline
// threshold is kept inside its pointer; a larger one is erasure-coded and
// its pieces go to the storage nodes that the satellite names.
//
// Callers name a segment by its segment key: "l" (the last segment, index
// -1) or "s" and the segment number, "/", the bucket name, "/" and the
// encrypted object path. The store splits the key into the bucket, path and
// index that every satellite call carries.
//
// Failures come in class Error (a satellite "key not found" stays
// recognisable through it), except the look-ahead's read failure and the
// redundancy-strategy failures of Get, which are returned unchanged.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/eestream/rs.h"
#include "pkg/kuvra/metainfo.h"
#include "pkg/kuvra/timestamp.h"
#include "pkg/pb/node.pb.h"
#include "pkg/pb/orders.pb.h"
#include "pkg/ranger/ranger.h"
#include "pkg/storage/ec/client.h"
#include "platform/context/context.h"
#include "platform/errs/result.h"
#include "platform/io/io.h"
#include "uplink/metainfo/client.h"

namespace kuvra::pkg::storage::segments {

// "segment error"
inline const ErrorClass kSegmentError{"segment error"};

struct Meta {
  Time modified;    // the pointer's creation date
  Time expiration;  // zero: never expires
  int64_t size = 0;  // encrypted size of the segment
  std::string data;  // the caller's metadata, opaque here
};

struct ListItem {
  std::string path;
  segments::Meta meta;
  bool is_prefix = false;
};

struct ListResult {
  std::vector<ListItem> items;
  bool more = false;
};

struct GetResult {
  ranger::RangerPtr ranger;  // over the encrypted segment
  segments::Meta meta;
};

// What a Put commits: the segment key and the metadata to store.
struct SegmentInfo {
  std::string path;
  std::string metadata;
};
// Called by Put on the caller's thread: once for an inline segment (after
// the look-ahead), twice for a remote one (before asking for order limits,
// when only the key's bucket is used, and after the upload).
using SegmentInfoFunc = std::function<Result<SegmentInfo>()>;

// The segment store. Implementations are safe for concurrent use by multiple
// threads; each call runs on the caller's thread.
class Store {
 public:
  virtual ~Store() = default;
  virtual kuvra::Error Delete(const Context& ctx, const std::string& path) = 0;
  virtual Result<GetResult> Get(const Context& ctx, const std::string& path) = 0;
  // prefix has the segment key form (its segment component must be valid);
  // limit goes to the satellite as its low 32 bits.
  virtual Result<ListResult> List(const Context& ctx, const std::string& prefix, const std::string& start_after,
                                  const std::string& end_before, bool recursive, int64_t limit,
                                  uint32_t meta_flags) = 0;
  virtual Result<segments::Meta> Meta(const Context& ctx, const std::string& path) = 0;
  // Stores the encrypted segment read from data (read to its end, never
  // closed) and answers the Meta of the committed pointer.
  virtual Result<segments::Meta> Put(const Context& ctx, io::Reader& data, Time expiration,
                                     const SegmentInfoFunc& segment_info) = 0;
};

// The largest erasure share a stored pointer may name: the coder's and the
// piece readers' buffers are sized from it.
inline constexpr int64_t kMaxErasureShareSize = int64_t{16} << 20;

// How deletions of pieces on storage nodes run. Delete of a remote segment
// removes its pointer on the satellite before it returns (so a new segment
// committed under the same key afterwards is never removed by it) and hands
// the deletion of its pieces to a small process-wide pool of Workers threads
// behind a queue of QueueCapacity jobs; each job runs under its own deadline
// of Timeout. With the queue full, the pieces are deleted on the caller's
// thread instead, so the work never grows without bound. A new object never
// shares piece IDs with an old one (every segment draws a new root piece
// ID), so a late piece deletion cannot touch it.
struct DeleteOptions {
  // Also the overall deadline of the clean-up after a failed upload.
  std::chrono::nanoseconds timeout = std::chrono::minutes(1);
  int workers = 0;           // 0: min(4, hardware threads)
  size_t queue_capacity = 256;
};
// Replaces the options of the piece-deletion pool (waiting for what it runs).
void ConfigureDeletes(const DeleteOptions& options);
DeleteOptions CurrentDeleteOptions();
// Waits up to timeout for the queued and running piece deletions; then the
// queued ones are dropped and the running ones cancelled. Answers whether
// all of them finished in time. For a program's shutdown and for tests.
bool WaitForDeletes(std::chrono::nanoseconds timeout);

// A store over the satellite client and the erasure-code client (which may
// be null when every segment is inline; a remote segment then fails with an
// Error). threshold: the largest encrypted segment kept inline.
std::shared_ptr<Store> NewSegmentStore(std::shared_ptr<uplink::metainfo::Client> metainfo,
                                       std::shared_ptr<ec::Client> ec, eestream::RedundancyStrategy rs,
                                       int64_t threshold, int64_t max_encrypted_segment_size);

// The parts of a segment key.
struct SegmentKey {
  std::string bucket;
  std::string path;
  int64_t index = 0;
};
// Splits a segment key; fails (class Error) with "invalid segment component:
// <c>" or the number parser's error.
Result<SegmentKey> SplitSegmentKey(const std::string& key);

// A signed decimal integer (optional "+" or "-", digits only) that fits in
// bits bits (1 to 64). Fails (plain error) with "strconv.ParseInt: parsing
// "<text>": invalid syntax" or "...: value out of range".
Result<int64_t> ParseInt(const std::string& text, int bits);

// How many pieces a download fetches for the scheme (nullptr counts as all
// zero).
int32_t CalcNeededNodes(const ::pointerdb::RedundancyScheme* rs);

// The Meta of a pointer (absent: all zero). A timestamp outside the protocol
// range is still converted, with a warning.
segments::Meta ConvertMeta(const std::optional<::pointerdb::Pointer>& pointer);
// The time of a protocol timestamp (absent: the zero time), with the same
// warning.
Time ConvertTime(const ::google::protobuf::Timestamp* ts);

}  // namespace kuvra::pkg::storage::segments
