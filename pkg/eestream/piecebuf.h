// PieceBuffer: the bounded ring in which one piece's bytes wait until the
// stripe reader takes them, one erasure share at a time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "platform/errs/result.h"
#include "platform/io/io.h"

namespace kuvra::pkg::eestream {

// The stripe reader's mutex and new-data condition, which every piece
// buffer of a download broadcasts when a further whole share has arrived or
// the piece has ended.
struct NewDataCond {
  std::mutex mu;
  std::condition_variable cv;

  void Broadcast() {
    { std::lock_guard g(mu); }
    cv.notify_all();
  }
};

// What a buffer answers to bytes pushed into it (PieceBuffer::Push).
enum class PushResult {
  kMore,   // all taken: push the next bytes
  kLater,  // some wait outside the ring; resume comes once they are in
  kStop,   // the piece has ended: push nothing more
};

// A ring buffer between one writer (the piece's copying task, or the
// callbacks of its transfer) and one reader (the stripe reading task).
// Write blocks while the ring is full, Push never does;
// Read and Skip block while it is empty; an error set with SetError ends
// the piece (buffered bytes are handed out first).
//
// Thread safety: Write is called by one task and the share operations by
// another; SetError and Close may be called from any task. Lock order: the
// new-data condition's mutex may be held while calling HasShare/ReadShare;
// the buffer never takes that mutex while holding its own.
class PieceBuffer final : public io::Reader, public io::Writer {
 public:
  // ringBytes > 0 and a multiple of share_size; new_data outlives the buffer.
  PieceBuffer(io::Bytes ring, int share_size, NewDataCond& new_data);

  // Writes all of p, waiting for room; gives up with the stored error when
  // one is set while the ring is full.
  io::WriteResult Write(io::ConstByteSpan p) override;
  // Takes data without waiting: what fits is copied into the ring, the rest
  // is kept (at most one such push at a time) and copied in as the reader
  // frees room. Answers kLater when something was kept: resume is then
  // handed out by TakeResume once all of it is in the ring, or called by
  // Close (exactly once either way). kStop once an error is set.
  PushResult Push(std::string data, std::function<void()> resume);
  // The resume of a push whose bytes have all reached the ring, if any; for
  // the reader to call outside its locks.
  std::function<void()> TakeResume();

  // Reads what is buffered, waiting while nothing is; with nothing buffered
  // and an error set, answers 0 bytes and that error.
  io::ReadResult Read(io::ByteSpan p) override;
  // Drops n bytes, waiting for them; the stored error when one is set and
  // nothing is buffered.
  kuvra::Error Skip(int64_t n);

  // Whether share num can be read without waiting: it is wholly buffered,
  // or the piece has ended. Drops whole shares before num. Asking for a
  // share before the current one ends the process (a caller's fault).
  bool HasShare(int64_t num);
  // Reads share num into p (share_size bytes): "unexpected EOF" when the
  // piece ends inside it, EOF when at its start, or the piece's error.
  // Asking for a share before the current one ends the process.
  kuvra::Error ReadShare(int64_t num, io::ByteSpan p);

  // Ends the piece with err (replacing an earlier one) and wakes everyone.
  void SetError(kuvra::Error err);
  // SetError with "io: read/write on closed pipe", dropping bytes kept
  // from a push and calling its resume; never fails.
  kuvra::Error Close();

 private:
  size_t Buffered() const;  // REQUIRES: mu_ held
  // Copies kept bytes of a push into the room there is; returns how many.
  size_t Refill();          // REQUIRES: mu_ held
  kuvra::Error DiscardUntil(int64_t num);

  io::Bytes buf_;
  const int64_t share_size_;
  NewDataCond& new_data_;

  std::mutex mu_;
  std::condition_variable cv_;
  size_t rpos_ = 0, wpos_ = 0;
  bool full_ = false;
  kuvra::Error err_;
  std::string pending_;  // bytes of a push not yet in the ring, from pending_pos_
  size_t pending_pos_ = 0;
  std::function<void()> resume_;        // of the push whose bytes are pending
  std::function<void()> ready_resume_;  // of a push whose bytes are all in

  int64_t current_share_ = 0;         // stripe reading task only
  // Bytes written into the ring so far, and as of the last broadcast: the
  // writer's alone for Write, guarded by mu_ for Push (whose kept bytes
  // the reader copies in too).
  int64_t totalwr_ = 0, lastwr_ = 0;
};

}  // namespace kuvra::pkg::eestream
