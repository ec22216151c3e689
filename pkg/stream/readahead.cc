#include "pkg/stream/readahead.h"

#include <algorithm>
#include <cstring>

namespace kuvra::pkg::stream {

ReadAheadReader::ReadAheadReader(std::unique_ptr<io::ReadCloser> source, env::TaskPool& pool, size_t chunk)
    : source_(std::move(source)) {
  for (Buffer& b : bufs_) b.data.resize(std::max<size_t>(chunk, 1));
  ahead_ = !pool.Spawn([this] { Fill(); });
  if (!ahead_) {
    for (Buffer& b : bufs_) std::vector<uint8_t>().swap(b.data);  // the caller reads the source itself
  }
}

ReadAheadReader::~ReadAheadReader() {
  if (closed_) return;
  StopTask();
  (void)source_->Close();  // nobody is left to tell
}

void ReadAheadReader::Fill() {
  for (int i = 0;; i ^= 1) {
    Buffer& b = bufs_[i];
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stop_ || !b.full; });
      if (stop_) break;
    }
    // The buffer is the task's until it is marked full.
    size_t n = 0;
    kuvra::Error err;
    while (n < b.data.size() && !err) {
      io::ReadResult r = source_->Read(io::ByteSpan(b.data.data() + n, b.data.size() - n));
      n += r.n;
      err = r.err;
    }
    {
      std::lock_guard g(mu_);
      b.size = n;
      b.taken = 0;
      b.err = err;
      b.full = true;
    }
    cv_.notify_all();
    if (err) break;
  }
  {
    std::lock_guard g(mu_);
    task_done_ = true;
  }
  cv_.notify_all();
}

io::ReadResult ReadAheadReader::Read(io::ByteSpan buf) {
  if (closed_) return {0, io::ErrClosedPipe};
  if (!ahead_) return source_->Read(buf);
  if (buf.empty()) return {0, {}};
  std::unique_lock lock(mu_);
  Buffer& b = bufs_[next_read_];
  cv_.wait(lock, [&] { return b.full; });
  lock.unlock();
  // A full buffer is the caller's until it is marked empty.
  const size_t n = std::min(buf.size(), b.size - b.taken);
  if (n > 0) std::memcpy(buf.data(), b.data.data() + b.taken, n);
  b.taken += n;
  if (b.taken < b.size) return {n, {}};
  if (b.err) {
    // The source ended here: its error, after the bytes before it, for
    // this and every later call (the task has ended).
    return {n, n > 0 ? kuvra::Error() : b.err};
  }
  lock.lock();
  b.full = false;
  next_read_ ^= 1;
  lock.unlock();
  cv_.notify_all();
  return {n, {}};
}

void ReadAheadReader::StopTask() {
  if (!ahead_) return;
  std::unique_lock lock(mu_);
  stop_ = true;
  cv_.notify_all();
  cv_.wait(lock, [&] { return task_done_; });
}

kuvra::Error ReadAheadReader::Close() {
  if (closed_) return close_err_;
  StopTask();
  closed_ = true;
  close_err_ = source_->Close();
  return close_err_;
}

}  // namespace kuvra::pkg::stream
