/*
 * Hands bytes straight from a blocked Write to Read through one state that both ends share. Write
 * publishes a view of its caller's data and sleeps until reads have drained it or the reader
 * closes; Read copies from that view and wakes the writer on the last byte. One mutex guards the
 * state, and one condition variable serves both directions, so each wait rechecks its own
 * condition after waking.
 */
#include "platform/io/pipe.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace kuvra::platform::io {

struct PipeReader::State {
  std::mutex mu;
  std::condition_variable cv;
  ConstByteSpan pending;  // bytes the current Write offers
  bool has_pending = false;
  bool reader_closed = false;
  bool writer_closed = false;
  errs::Error reader_reason;  // what writes fail with once the reader closed
  errs::Error writer_reason;  // what reads end with once the writer closed
};

std::pair<std::unique_ptr<PipeReader>, std::unique_ptr<PipeWriter>> Pipe() {
  auto s = std::make_shared<PipeReader::State>();
  return {std::make_unique<PipeReader>(s), std::make_unique<PipeWriter>(s)};
}

// Closing either end of the in-memory pipe cannot fail.
PipeReader::~PipeReader() { (void)CloseWithError({}); }
PipeWriter::~PipeWriter() { (void)CloseWithError({}); }

ReadResult PipeReader::Read(ByteSpan buf) {
  std::unique_lock lock(s_->mu);
  for (;;) {
    if (s_->reader_closed) return {0, ErrClosedPipe};
    if (s_->has_pending) {
      size_t n = std::min(buf.size(), s_->pending.size());
      // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
      if (n) std::memcpy(buf.data(), s_->pending.data(), n);
      s_->pending = s_->pending.subspan(n);
      if (s_->pending.empty()) {
        s_->has_pending = false;
        s_->cv.notify_all();
      }
      return {n, {}};
    }
    // Tested after pending, so bytes already on offer are delivered before the end of data.
    if (s_->writer_closed) return {0, s_->writer_reason ? s_->writer_reason : ErrEOF};
    s_->cv.wait(lock);
  }
}

errs::Error PipeReader::CloseWithError(errs::Error reason) {
  std::lock_guard lock(s_->mu);
  if (!s_->reader_closed) {
    s_->reader_closed = true;
    s_->reader_reason = reason ? reason : ErrClosedPipe;
    s_->cv.notify_all();
  }
  return {};
}

WriteResult PipeWriter::Write(ConstByteSpan data) {
  std::unique_lock lock(s_->mu);
  if (s_->writer_closed) return {0, ErrClosedPipe};
  // Only one Write is in flight at a time.
  s_->cv.wait(lock, [&] { return !s_->has_pending || s_->reader_closed; });
  if (s_->reader_closed) return {0, s_->reader_reason};
  if (data.empty()) return {0, {}};
  s_->pending = data;
  s_->has_pending = true;
  s_->cv.notify_all();
  s_->cv.wait(lock, [&] { return !s_->has_pending || s_->reader_closed; });
  // With 11 bytes offered and 3 read, 8 are still pending and done is 3. If the reader took
  // everything and then closed, has_pending is false and the write counts as complete.
  size_t done = data.size() - (s_->has_pending ? s_->pending.size() : 0);
  if (s_->has_pending) {  // the reader closed mid-write
    s_->has_pending = false;
    // Drops the view before returning, since the caller may free data afterwards.
    s_->pending = {};
    return {done, s_->reader_reason};
  }
  return {done, {}};
}

errs::Error PipeWriter::CloseWithError(errs::Error reason) {
  std::lock_guard lock(s_->mu);
  if (!s_->writer_closed) {
    s_->writer_closed = true;
    // Stored even when empty; Read turns an empty reason into ErrEOF.
    s_->writer_reason = reason;
    s_->cv.notify_all();
  }
  return {};
}

}  // namespace kuvra::platform::io
