// The erasure-code client, which stores, reads and deletes all
// pieces of one remotely stored segment. Put pads and erasure-encodes the
// segment's encrypted bytes and uploads every piece in parallel to the node
// that the satellite's order limit names for that piece number, cutting the
// slowest uploads once enough have succeeded; Get answers a ranger over the
// segment that fetches and decodes pieces only when bytes are read; Delete
// deletes every piece in parallel.
//
// Order-limit lists have one slot per piece number (0 to the scheme's total
// count - 1); a null slot means no node takes that piece. Everything that
// comes from the satellite is checked before anything is dialled.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "pkg/eestream/rs.h"
#include "pkg/eestream/stripe.h"
#include "pkg/kuvra/timestamp.h"
#include "pkg/pb/metainfo.pb.h"
#include "pkg/pb/node.pb.h"
#include "pkg/pb/orders.pb.h"
#include "pkg/ranger/ranger.h"
#include "pkg/transport/transport.h"
#include "platform/env/clock.h"
#include "platform/env/executor.h"
#include "platform/env/file.h"
#include "platform/context/context.h"
#include "platform/errs/result.h"
#include "platform/io/io.h"
#include "uplink/piecestore/piecestore.h"

namespace kuvra::pkg::storage::ec {

// "ecclient error"
inline const ErrorClass kECClientError{"ecclient error"};

// An order-limit list: slot i holds the limit for piece i, or nullptr. The
// limits are shared and never changed.
using LimitList = std::vector<std::shared_ptr<const ::metainfo::AddressedOrderLimit>>;

// What an upload stored, indexed like its order-limit list: the node that
// took each piece (its ID and the slot's address) and the piece hash that
// node signed; both null for a piece that was not stored.
struct PutResult {
  std::vector<std::shared_ptr<const ::node::Node>> nodes;
  std::vector<std::shared_ptr<const ::orders::PieceHash>> hashes;
};

// The erasure-code client. Implementations are safe for concurrent use by
// multiple threads. Every call runs its piece transfers on the executor as
// one group, admitted whole (a Put or Delete reserves one thread per
// present slot, a read the threads of its running pieces and one for its
// decoding), and waits for
// all of them before it returns. When the executor has no room within its
// admission wait, or cannot make a thread, the call fails with an error in
// class Error whose cause is env::ErrResources (test it with
// env::ErrResources.Has): nothing was read, dialled or stored then, and the
// request may be retried (S3 answers 503 SlowDown).
class Client {
 public:
  virtual ~Client() = default;

  // Deletes the pieces of the present slots. Fails only when every slot
  // failed (answering the first failure to arrive); a null slot counts as a
  // success, so an empty list succeeds. Failures are logged at error level.
  virtual kuvra::Error Delete(const Context& ctx, const LimitList& limits) = 0;

  // A ranger of exactly size bytes over the segment stored in the pieces of
  // the present slots; no node is contacted until a range is read. Fails
  // (class Error) when the list is not as long as the scheme's total count,
  // has fewer present slots than its required count, holds a slot without an
  // order limit, or when size is negative or too large to pad; the decoder's
  // failure comes unchanged. Every present slot may be read: a range starts
  // with k + read-extra pieces in a random order and replaces failed,
  // stalled or lying pieces from the rest (see eestream::Decode); it fails
  // only when fewer than k pieces can deliver.
  virtual Result<ranger::RangerPtr> Get(const Context& ctx, const LimitList& limits,
                                        const eestream::ErasureSchemePtr& es, int64_t size) = 0;

  // Pads and encodes data (read to its end, never closed) and uploads piece
  // i to the node of slot i. Fails (class Error) for a list that is not as
  // long as the total count, has fewer present slots than the repair
  // threshold, names a node twice or holds a slot without an order limit
  // (nothing is read or dialled then); with "successful puts (N) less than
  // repair threshold (M)"; or with "upload cancelled by user" whenever ctx
  // has ended by the time the uploads are over. Single piece failures are
  // only logged (debug level).
  //
  // The long tail: once the repair threshold is reached after t, the
  // uploads still running get 1.5 t more, then are cut. A piece whose
  // bytes are all sent when the cut (or the success threshold) comes is
  // not cut at once: its commit may go on for as long again as the slowest
  // commit that succeeded took (at least min_commit_grace, at most as long
  // again as the upload took or put-min-stall), so that a piece a node is
  // storing right then is in the result, while a node that never answers
  // its commit holds the upload up only briefly. The upload gives up
  // early, cutting the rest, as soon as the pieces still under way cannot
  // reach the repair threshold any more (refused nodes fail at once), or
  // when, after the first piece took t, the repair threshold is not reached
  // within max(put-min-stall, t x put-stall-factor) (silent nodes). A failed
  // upload commits no piece: every upload not committed is cancelled.
  virtual Result<PutResult> Put(const Context& ctx, const LimitList& limits, const eestream::RedundancyStrategy& rs,
                                io::Reader& data, Time expiration) = 0;

  // Uploads replacement pieces to the present slots until the success
  // threshold is reached counting the pieces that already exist (the null
  // slots), or timeout has passed. Fails as Put does (without the count
  // check), with "successful nodes count (N) does not match optimal count
  // (M) of erasure scheme" or "repair cancelled".
  virtual Result<PutResult> Repair(const Context& ctx, const LimitList& limits,
                                   const eestream::RedundancyStrategy& rs, io::Reader& data, Time expiration,
                                   std::chrono::nanoseconds timeout) = 0;
};

// The client's settings. A plain value.
struct Config {
  // Buffer memory of one segment download's rings (rs.max-buffer-mem).
  int64_t memory_limit = 4 << 20;
  // Pieces a download starts with beyond k; negative: about 0.6 k (18 at
  // k = 29), at least 1.
  int read_extra = -1;
  // The bound of an upload that does not reach its repair threshold; also
  // (or the upload's time so far, if longer) the most time the commits
  // under way get once the long tail is cut.
  env::Duration put_min_stall = std::chrono::seconds(2);
  double put_stall_factor = 3.0;
  // The least time the commits under way get once the long tail is cut.
  env::Duration min_commit_grace = std::chrono::milliseconds(20);
  // The long tail of downloads (min_stall, stall_factor,
  // no_reference_stall; initial and max_running are set from read_extra).
  eestream::StripeOptions stripes;
  env::Clock* clock = nullptr;        // nullptr: env::RealClock()
  env::Executor* executor = nullptr;  // nullptr: env::DefaultExecutor()
  env::FileSystem* fs = nullptr;      // the encoder's spool files; nullptr: env::DefaultFileSystem()
};

// A client dialling nodes through transport (whose identity signs orders)
// whose downloads may use up to memory_limit bytes of buffers per segment.
std::shared_ptr<Client> NewClient(std::shared_ptr<transport::Client> transport, int64_t memory_limit);
std::shared_ptr<Client> NewClient(std::shared_ptr<transport::Client> transport, Config config);

// Opens a piece-store client for a node (the dialling step of every piece
// transfer).
using PSClientHelper =
    std::function<Result<std::unique_ptr<uplink::piecestore::Client>>(const Context& ctx, const ::node::Node& node)>;

}  // namespace kuvra::pkg::storage::ec
