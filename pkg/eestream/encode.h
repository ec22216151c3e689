// EncodeReader: turns one input stream into n piece readers. The input is
// read once, in batches of stripes, and each batch is coded once into all n
// shares of its stripes on the process's coding pool, so that reading the
// input (and whatever the input reader does: hashing, encryption) runs
// beside the coding of earlier batches and beside the piece transfers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/eestream/rs.h"
#include "platform/context/context.h"
#include "platform/env/file.h"
#include "platform/errs/result.h"
#include "platform/io/io.h"

namespace kuvra::pkg::eestream {

struct EncodeOptions {
  // Bytes of coded shares of all n pieces kept in memory (the window):
  // window_bytes / n per piece. The coded batches in the window are shared
  // by the piece readers; a piece reader that falls more than the window
  // behind the furthest one reads its stripes back from the spool file and
  // codes its own share, at a cost, instead of holding the others up. At
  // least two batches are kept whatever the value.
  int64_t window_bytes = int64_t{16} << 20;
  // Stripes per batch (a unit of coding work); 0: as many as fit in 512 KiB
  // of input, at least one.
  int stripes_per_batch = 0;
  // A batch leaves the window once every open piece reader has gone past
  // it, or once this many have (0: the strategy's optimal threshold, the
  // pieces an upload waits for), so that slow or stalled pieces beyond
  // those never hold up the upload.
  int min_leaders = 0;
  // Directory of the spool file; empty: $TMPDIR, or /tmp.
  std::string spool_dir;
  // The file system of the spool file (it must outlive the encoding);
  // nullptr: env::DefaultFileSystem().
  platform::env::FileSystem* fs = nullptr;
};

// Piece reader i yields share i of every stripe of input, which must be a
// whole number of stripes long (pad it with PadReader and the stripe size);
// an input that ends inside a stripe makes every piece fail with
// "unexpected EOF" there.
//
// Memory: the window (options.window_bytes, by default 16 MiB for an upload
// of any size) and nothing per stripe read. The feeding task runs at most
// half a window ahead of the furthest piece reader's demand. The spool file, in
// options.spool_dir (or $TMPDIR, or /tmp) with a name beginning "eespool",
// receives the input once and grows to the input's length (one segment of an
// upload); on a tmpfs it is memory. A failure to create it is returned
// unchanged and nothing is started.
//
// One feeding task reads the input: it stops before its next read of the
// input once ctx is done (every piece reader then fails with ctx's error)
// or once every piece reader has been closed, and passes a failing input on
// to every piece reader at once.
//
// Ownership: the feeding task shares ownership of input. It never outlives
// the piece readers: the last piece reader to be destroyed waits for it
// (it ends at its next read of the input, since no reader is left). The file
// is removed once all piece readers are destroyed.
// Each piece reader is used by one task at a time, and the pieces are read
// by different tasks at once: a piece reader that runs a window ahead of the
// leaders waits for them. Close may also be called from another task to
// release a blocked Read ("io: read/write on closed pipe").
Result<std::vector<std::unique_ptr<io::ReadCloser>>> EncodeReader(const Context& ctx,
                                                                  std::shared_ptr<io::Reader> input,
                                                                  const RedundancyStrategy& rs,
                                                                  const EncodeOptions& options = {});

// One piece of an encoding read without blocking, for transfers driven by
// callbacks: the same piece as EncodeReader's, with the same window, spool
// and failures.
class AsyncPiece {
 public:
  // The bytes of one answer and its failure: data holds max bytes (fewer
  // only at the end of the input); an empty data comes with io::ErrEOF at
  // the end, or with the encoding's failure (ctx's error, a failing input
  // or spool, "unexpected EOF" for an input cut inside a stripe), or with
  // io::ErrClosedPipe after Close.
  using Done = std::function<void(std::string data, kuvra::Error err)>;

  virtual ~AsyncPiece() = default;  // closes the piece
  // Answers the piece's next bytes through done, exactly once: on the
  // calling thread when they are in the window (or the piece has ended),
  // otherwise on a thread of the coding pool once they are coded or have
  // been read back from the spool and coded there. done must not block.
  // REQUIRES: no other Next of this piece under way.
  virtual void Next(size_t max, Done done) = 0;
  // Ends the piece: a Next waiting is answered at once (io::ErrClosedPipe),
  // and the window no longer waits for it. Safe for use from any thread.
  virtual void Close() = 0;
};

// The pieces of EncodeReader as AsyncPiece. The feeding task is the same;
// the pieces' copies out of the window run on the threads that answer. The
// spool file is removed once every piece is destroyed and the spool reads
// under way on the coding pool have returned.
Result<std::vector<std::unique_ptr<AsyncPiece>>> EncodeAsync(const Context& ctx, std::shared_ptr<io::Reader> input,
                                                             const RedundancyStrategy& rs,
                                                             const EncodeOptions& options = {});

}  // namespace kuvra::pkg::eestream
