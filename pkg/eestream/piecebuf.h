// PieceBuffer: the bounded ring in which one piece's bytes wait until the
// stripe reader takes them, one erasure share at a time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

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

// A ring buffer between one writer (the piece's copying task) and one
// reader (the stripe reading task). Write blocks while the ring is full;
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
  // SetError with "io: read/write on closed pipe"; never fails.
  kuvra::Error Close();

 private:
  size_t Buffered() const;  // REQUIRES: mu_ held
  kuvra::Error DiscardUntil(int64_t num);

  io::Bytes buf_;
  const int64_t share_size_;
  NewDataCond& new_data_;

  std::mutex mu_;
  std::condition_variable cv_;
  size_t rpos_ = 0, wpos_ = 0;
  bool full_ = false;
  kuvra::Error err_;

  int64_t current_share_ = 0;         // stripe reading task only
  int64_t totalwr_ = 0, lastwr_ = 0;  // copying task only
};

}  // namespace kuvra::pkg::eestream
