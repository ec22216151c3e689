// StripeReader: gathers one share per piece for each stripe from the
// pieces' buffers and decodes the stripe once enough shares are in,
// replacing pieces that fail, stall or lie by pieces not yet tried.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "pkg/eestream/piecebuf.h"
#include "pkg/eestream/rs.h"
#include "platform/context/context.h"
#include "platform/env/clock.h"
#include "platform/env/executor.h"
#include "platform/errs/result.h"
#include "platform/io/io.h"

namespace kuvra::pkg::eestream {

// Where the transfer of a piece that runs on callbacks hands its bytes.
// Push and End never block and may be called from any thread, one call at
// a time.
class PieceFeed {
 public:
  virtual ~PieceFeed() = default;
  // The next bytes of the piece (see PieceBuffer::Push).
  virtual PushResult Push(std::string data, std::function<void()> resume) = 0;
  // Called exactly once, as the transfer's last act: err as a copy's
  // (io::ErrEOF at the end of the bytes), close_err as a reader's Close.
  virtual void End(kuvra::Error err, kuvra::Error close_err) = 0;
};

// One piece a stripe reader may use: its number (share number) and how to
// get its bytes, in one of two ways. open runs on an executor thread under
// a context of the piece's own, which the reader cancels when it gives the
// piece up; the reader it answers is read to its end (or until cancelled)
// and closed on that thread. start (when set, open is not used) runs on
// one of a few dialling threads under such a context and starts a transfer
// that pushes the bytes into feed by callbacks, holding no thread; it may
// block only as long as opening a connection takes.
struct PieceSource {
  int number = 0;
  std::function<Result<std::unique_ptr<io::ReadCloser>>(const Context& ctx)> open;
  std::function<void(const Context& ctx, std::shared_ptr<PieceFeed> feed)> start;
};

// How a stripe reader uses its pieces. Plain value.
struct StripeOptions {
  // Pieces started at once (the first ones of the source list); 0 or less:
  // k + 1. Clamped to the number of sources.
  int initial = 0;
  // Pieces running at once, replacements included (each holds a thread and
  // a ring); 0 or less: initial + initial / 2. Clamped to [initial, sources].
  int max_running = 0;
  // The long tail: once a stripe's k-th share came after t, the pieces
  // that have not delivered it after max(min_stall, t x stall_factor) are
  // given up and replaced from the spares; with no spare left the stripe
  // is decoded from the shares in (k at least). With fewer than k shares
  // in after no_reference_stall, spares are started beside the pieces
  // under way (which may be slow rather than silent), room permitting.
  env::Duration min_stall = std::chrono::milliseconds(500);
  double stall_factor = 3.0;
  env::Duration no_reference_stall = std::chrono::seconds(3);
  env::Clock* clock = nullptr;        // nullptr: env::RealClock()
  env::Executor* executor = nullptr;  // nullptr: env::DefaultExecutor()
  // Start takes the executor's threads only when they are free at once,
  // failing with ErrResources instead of waiting (for work that is only
  // worth doing while the executor has room, such as reading ahead).
  bool admit_only_with_room = false;
};

// Reads pieces concurrently (one copying task per running piece, on the
// executor, into the piece's ring, or for sources with start, callbacks
// that push into it and at most kDialThreads dialling tasks; each ring holds the memory limit divided
// among max_running pieces, in whole shares, at least one) and rebuilds
// stripes in increasing order. Memory: at most max_running rings, so one
// reader's rings take at most max_buffer_memory (or one share per piece when
// that is larger), whatever the size of the data.
//
// A stripe is decoded from k + 1 shares whenever another piece can still
// deliver, so that a wrong share is detected; then from more shares (as
// many as correction needs), started from the spares when the running
// pieces are not enough. A correction of c shares is taken only from at
// least k + 2c + 1 shares (while more can come), so that a wrong
// correction cannot pass for a right one when at most c + 1 shares lie. A piece whose share was corrected is dropped as a
// liar and replaced. A piece that fails is dropped and replaced. A stripe
// is decoded from exactly k shares only when no other piece can deliver.
//
// Thread safety: ReadStripe is called by one task at a time; Abort may be
// called from any task at any time (also from a context's cancellation
// callback: it never blocks). The destructor gives every piece up and
// waits for the copying tasks.
class StripeReader {
 public:
  // REQUIRES: max_buffer_memory >= 0.
  StripeReader(const Context& ctx, std::vector<PieceSource> sources, ErasureSchemePtr scheme,
               int64_t max_buffer_memory, StripeOptions opts = {});
  ~StripeReader();
  StripeReader(const StripeReader&) = delete;
  StripeReader& operator=(const StripeReader&) = delete;

  // Pieces whose sources have start are dialled by at most this many tasks
  // of the reader at once.
  static constexpr int kDialThreads = 4;

  // Reserves the threads of max_running pieces (with start sources, room
  // for them but threads for kDialThreads only), and of `beside` tasks of
  // the caller's (see RunBeside), on the executor (a whole group) and
  // starts the initial pieces. Fails with the executor's ErrResources
  // (nothing is started then) or ctx's error.
  kuvra::Error Start(int beside = 0);

  // Runs fn on one of the threads that Start reserved beside the pieces'.
  // Wait (and so the destructor) waits for it as for the copying tasks.
  // Fails (ErrResources) when no such thread is free.
  kuvra::Error RunBeside(std::function<void()> fn);

  // Rebuilds stripe num into p (resized to the stripe size). Fails with
  // "failed to download stripe %d: %s" (class Error) when fewer than k
  // pieces can deliver it, or with the scheme's decoding failure when no
  // further piece can help.
  kuvra::Error ReadStripe(int64_t num, io::Bytes& p);

  // Gives every piece up: cancels their contexts and ends their rings, so
  // that every copying task ends soon. Never blocks, never fails.
  void Abort();

  // Waits for the copying tasks and the transfers on callbacks (after Abort). Answers the close failures
  // of the pieces' readers, combined, and how many pieces were started.
  // Close failures of pieces that were given up (dropped, or still running
  // when Abort came) are left out with all_closes false: their transfers
  // were cancelled on purpose.
  struct Closed {
    kuvra::Error err;
    int failures = 0;
    int started = 0;
  };
  Closed Wait(bool all_closes);

  // The ring size of each piece's buffer, and the pieces started so far.
  size_t RingSize() const { return ring_size_; }
  int Started() const;

 private:
  struct Piece;
  class Feed;
  enum class State { kSpare, kRunning, kDropped };

  // Takes share num from running pieces, lowest piece numbers first, until
  // want are in: the same pieces serve stripe after stripe (one decoding
  // plan, and the data shares need no decoding when they are among them).
  int CollectShares(int64_t num, int want);          // REQUIRES: cond_.mu held
  void Drop(Piece& p, kuvra::Error why);             // REQUIRES: cond_.mu held
  int TopUp(int want, int64_t num);                  // REQUIRES: cond_.mu held
  bool StartPiece(Piece& p);                         // REQUIRES: cond_.mu held
  int CanDeliver(int64_t num) const;                 // REQUIRES: cond_.mu held
  int Spares() const;                                // REQUIRES: cond_.mu held
  void DropLiars(const std::vector<io::Bytes>& before);  // REQUIRES: cond_.mu held
  int Corrected(const std::vector<io::Bytes>& before) const;  // REQUIRES: cond_.mu held
  void FlushEnds(std::unique_lock<std::mutex>& lock);   // ends dropped rings outside the lock
  kuvra::Error CombineErrs(int64_t num) const;       // REQUIRES: cond_.mu held
  void RunPiece(Piece* p, std::shared_ptr<PieceBuffer> buf, Context ctx);
  // A dialling task: starts queued pieces until none is left.
  void DialPieces();
  // The end of a piece's copy or transfer.
  void EndPiece(Piece* p, std::shared_ptr<PieceBuffer> buf, kuvra::Error err, kuvra::Error close_err);
  // Takes the resumes of running pieces whose pushed bytes are all in.
  void CollectResumes();  // REQUIRES: cond_.mu held

  Context ctx_;
  ErasureSchemePtr scheme_;
  const int k_;
  StripeOptions opts_;
  size_t ring_size_ = 0;
  NewDataCond cond_;

  struct Piece {
    PieceSource source;
    State state = State::kSpare;
    std::shared_ptr<PieceBuffer> buf;
    context::CancelFunc cancel;
    io::Bytes inbuf;
    bool in = false;   // has a share in the current stripe
    bool ended = false;  // its copying task has ended
    bool aborted = false;  // still running when Abort came
    kuvra::Error err;  // why it was dropped
    kuvra::Error close_err;
  };
  std::vector<Piece> pieces_;  // guarded by cond_.mu (buffers lock themselves)
  std::vector<size_t> by_number_;  // indices of pieces_ by increasing piece number
  std::vector<Share> inmap_;
  std::vector<std::shared_ptr<PieceBuffer>> to_end_;  // rings to end outside the lock
  std::vector<context::CancelFunc> to_cancel_;
  std::vector<std::function<void()>> to_resume_;  // resumes to call outside the lock
  struct Dial {
    Piece* piece;
    Context ctx;
    std::shared_ptr<PieceBuffer> buf;
  };
  std::deque<Dial> to_dial_;  // pieces waiting for a dialling task
  int dialers_ = 0;           // dialling tasks under way
  int callbacks_ = 0;         // pieces started on callbacks and not yet ended
  bool on_callbacks_ = false;  // every source has start
  size_t next_spare_ = 0;
  int running_ = 0;  // copying tasks not yet ended
  int ended_ = 0;    // copying tasks ended so far
  int started_ = 0;
  bool aborted_ = false;
  env::Group group_;  // destroyed (waited for) first
};

}  // namespace kuvra::pkg::eestream
