// The pipe between the writer of an upload's data (a request's body) and
// the stream store's Put that reads it. While the store reads, bytes go
// through a small buffer of the pipe's (`buffer`), so that the two ends
// work at once, and beyond it pass from the writer's buffer to the
// reader's, as in io::Pipe. While the store takes nothing (a segment waiting for its piece
// transfers to be admitted, an earlier segment's commit), the writer's
// bytes go to a spool file instead, so that the writer keeps reading its
// source: the file holds at most `limit` unread bytes (in the gateway one
// segment, at least 16 MiB), and is read back by the store before
// anything written later.
//
// While the store takes nothing, the spool takes at most
// `keepalive_bytes` per `keepalive_interval`: enough to keep the writer's
// source moving (a client's send that a full socket holds up goes on once
// a little of it is read), but not the whole body, so that a client whose
// upload waits is still sending when the upload runs and is answered soon
// after its last byte, instead of waiting for the answer with every byte
// sent.
//
// When the spool is full and the store has still taken nothing for
// `stall_bound`, a write may give up instead of waiting on: it fails with
// an error in env::ErrResources, for callers that can answer "retry later"
// (S3's 503 SlowDown) rather than leave their client unread.
//
// Thread safety: one writer task and one reader task at a time; the two
// ends may be used from different threads. The file lives in
// options.dir (or $TMPDIR, or /tmp), named "bodyspool...", is made at the
// first stall and removed when the pipe is destroyed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/env/clock.h"
#include "platform/env/file.h"
#include "platform/errs/result.h"
#include "platform/io/io.h"

namespace kuvra::pkg::stream {

struct SpoolOptions {
  // The most unread bytes the spool file holds; 0: no spool (a write waits
  // for the reader, as on io::Pipe).
  int64_t limit = 0;
  // Bytes the pipe keeps in memory for a reader that is busy: a write that
  // finds room there returns at once, so that the writer reads its source
  // on while the reader works, instead of the two taking turns. 0: none.
  int64_t buffer = 0;
  // How long a write waits for the reader to take its bytes, without any
  // of them being taken, before it spools them.
  env::Duration handoff_wait = std::chrono::seconds(1);
  // While the reader takes nothing, at most keepalive_bytes are spooled
  // per keepalive_interval; 0: no bound but the limit.
  int64_t keepalive_bytes = 256 << 10;
  env::Duration keepalive_interval = std::chrono::seconds(2);
  // How long the spool may stay full, the reader taking nothing, before a
  // write asks may_give_up.
  env::Duration stall_bound = std::chrono::seconds(3);
  // Asked (on the writer's task) once the stall bound has passed: whether
  // the write may fail instead of waiting on. Null: it never may.
  std::function<bool()> may_give_up;
  std::string dir;                   // "": env::TempDir()
  env::Clock* clock = nullptr;       // nullptr: env::RealClock()
  env::FileSystem* fs = nullptr;     // nullptr: env::DefaultFileSystem()
};

// What a pipe did, for tests and logs.
struct SpoolStats {
  int64_t spooled = 0;   // bytes that went through the file
  int64_t most_held = 0; // the most unread bytes the file held at once
  // The longest a write took: a time in which the writer, waiting to hand
  // its bytes on, read nothing of its source (its client's body).
  env::Duration longest_write{};
};

class SpoolingPipe final : public io::Reader {
 public:
  explicit SpoolingPipe(SpoolOptions options);
  // Removes the spool file. REQUIRES: neither end in use.
  ~SpoolingPipe() override;
  SpoolingPipe(const SpoolingPipe&) = delete;
  SpoolingPipe& operator=(const SpoolingPipe&) = delete;

  // The writer's end. Returns once every byte was taken by the reader or
  // put in the spool; fails with the reader's close reason (ErrClosedPipe
  // when none) once the reader is closed, with ErrClosedPipe after
  // CloseWrite, or with the give-up error (class env::ErrResources) after
  // a stall. A spool file that cannot be made or written is not an error:
  // the write then waits for the reader.
  io::WriteResult Write(io::ConstByteSpan data);
  // Ends the data: the reader gets reason (ErrEOF when empty) after every
  // byte written before. Later closes do nothing.
  void CloseWrite(kuvra::Error reason);

  // The reader's end: spooled bytes first, then the bytes of a waiting
  // write. Fails with the spool file's read error (the data would be lost
  // otherwise), ErrClosedPipe after CloseRead, or the writer's reason.
  io::ReadResult Read(io::ByteSpan buf) override;
  // Writes then fail with reason (ErrClosedPipe when empty).
  void CloseRead(kuvra::Error reason);

  SpoolStats Stats() const;

 private:
  // Appends up to room bytes of data to the file; answers how many.
  // REQUIRES: lock held; it is released while the file is written.
  size_t Append(std::unique_lock<std::mutex>& lock, io::ConstByteSpan data);
  kuvra::Error GiveUpError() const;
  // The bytes the spool may take now while the reader takes nothing (the
  // keep-alive bound); starts a new interval when the last one has passed
  // or the reader took bytes in it. REQUIRES: lock held.
  int64_t Allowance();

  const SpoolOptions opts_;
  env::Clock& clock_;
  env::FileSystem& fs_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  // The in-memory buffer as a ring of opts_.buffer bytes: bytes
  // [ring_tail_, ring_head_) of everything put there are unread. It is
  // written only while the spool file holds nothing unread, so its bytes
  // come before the file's, which come before an offer's.
  std::vector<uint8_t> ring_;
  int64_t ring_head_ = 0;
  int64_t ring_tail_ = 0;
  // The bytes of the write waiting for the reader, and how many of them
  // the reader took.
  io::ConstByteSpan offer_;
  bool offering_ = false;
  size_t offer_taken_ = 0;
  // The spool as a ring of opts_.limit bytes: bytes [tail_, head_) of
  // everything spooled are unread, at file offsets modulo the limit.
  std::unique_ptr<env::File> file_;
  bool file_failed_ = false;  // no (more) spooling: writes wait for the reader
  int64_t head_ = 0;
  int64_t tail_ = 0;
  env::TimePoint last_take_;  // the reader last took bytes
  env::TimePoint paced_since_;  // the keep-alive interval began
  int64_t paced_ = 0;           // bytes spooled in it
  bool write_closed_ = false;
  kuvra::Error write_reason_;
  bool read_closed_ = false;
  kuvra::Error read_reason_;
  SpoolStats stats_;
};

}  // namespace kuvra::pkg::stream
