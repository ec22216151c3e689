#include "internal/sync2/tee.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>

#include "platform/errs/errs.h"
#include "platform/log/log.h"

namespace kuvra::internal::sync2 {
namespace {

namespace errs = platform::errs;
namespace log = platform::log;

// The tee's file, shared by all ends. Each end holds one share; Close
// releases a share, and the call that releases the last one closes the
// file and removes it. Reads and writes bracket their call with
// Enter/Leave, and the last Close waits until none is running, so the file
// is never closed (and its descriptor number reused) under a running read
// or write of another thread.
class SharedFile {
 public:
  SharedFile(std::unique_ptr<env::File> file, env::FileSystem& fs, int64_t shares)
      : file_(std::move(file)), fs_(fs), open_(shares) {}

  // Only reached without the last Close when building the tee failed
  // half-way; removes the file all the same.
  ~SharedFile() {
    if (!closing_.load()) {
      (void)file_->Close();
      (void)fs_.Remove(file_->Path());
    }
  }

  io::ReadResult ReadAt(io::ByteSpan buf, int64_t pos) {
    if (!Enter()) return {0, io::ErrClosedPipe};
    io::ReadResult res = file_->ReadAt(buf, pos);
    Leave();
    return res;
  }

  io::WriteResult WriteAt(io::ConstByteSpan data, int64_t pos) {
    if (!Enter()) return {0, io::ErrClosedPipe};
    io::WriteResult res = file_->WriteAt(data, pos);
    Leave();
    return res;
  }

  errs::Error Close() {
    const int64_t left = open_.fetch_sub(1) - 1;
    if (left > 0) return {};
    if (left < 0) return io::ErrClosedPipe;  // more closes than shares
    closing_.store(true);
    for (int64_t v = inflight_.load(); v != 0; v = inflight_.load()) inflight_.wait(v);
    errs::Error close_err = file_->Close();
    return errs::Combine(close_err, fs_.Remove(file_->Path()));
  }

  // The number of shares not yet released.
  int64_t Open() const { return open_.load(); }

 private:
  // Sequentially consistent throughout: either Close sees the increment and
  // waits, or Enter sees closing_ and backs out.
  bool Enter() {
    inflight_.fetch_add(1);
    if (closing_.load()) {
      Leave();
      return false;
    }
    return true;
  }
  void Leave() {
    if (inflight_.fetch_sub(1) == 1 && closing_.load()) inflight_.notify_all();
  }

  const std::unique_ptr<env::File> file_;
  env::FileSystem& fs_;
  std::atomic<int64_t> open_;
  std::atomic<int64_t> inflight_{0};
  std::atomic<bool> closing_{false};
};

struct Tee {
  explicit Tee(std::shared_ptr<SharedFile> file) : buffer(std::move(file)) {}

  const std::shared_ptr<SharedFile> buffer;

  // A reader that finds written bytes it has not read yet, with the writer
  // still open, reads them without the lock, and a reader raises the demand
  // without it: with a hundred readers on one writer, the lock and the
  // wake-ups, not the copying, would otherwise take the time. Waiting is
  // under mu: `write` and `writer_done` change under mu, so a waiting
  // reader misses no change, and the writer announces its wait in
  // `writer_waiting` before it checks the demand once more.
  std::mutex mu;
  std::condition_variable nodata;    // readers wait for data or the writer's end
  std::condition_variable noreader;  // the writer waits for demand or closes
  std::atomic<int64_t> max_read{0};  // furthest end position asked for by a reader
  std::atomic<int64_t> write{0};     // bytes written so far; changed under mu
  std::atomic<bool> writer_done{false};     // changed under mu
  std::atomic<bool> writer_waiting{false};  // changed under mu
  int waiting_readers = 0;                  // guarded by mu
  errs::Error writer_err;  // guarded by mu; the writer's reason, ErrEOF after a plain Close
};

class TeeReader final : public PipeReader {
 public:
  explicit TeeReader(std::shared_ptr<Tee> tee) : tee_(std::move(tee)) {}
  ~TeeReader() override {
    if (errs::Error err = Close()) log::L().Named("sync2").Warn("tee reader closed with an error", log::Err(err));
  }

  io::ReadResult Read(io::ByteSpan buf) override {
    Tee& t = *tee_;
    if (closed_.load()) return {0, io::ErrClosedPipe};

    int64_t demand = 0;
    if (buf.size() > static_cast<size_t>(std::numeric_limits<int64_t>::max()) ||
        __builtin_add_overflow(pos_, static_cast<int64_t>(buf.size()), &demand)) {
      demand = std::numeric_limits<int64_t>::max();
    }
    bool raised = false;
    for (int64_t cur = t.max_read.load(); demand > cur;) {
      if (t.max_read.compare_exchange_weak(cur, demand)) {
        raised = true;
        break;
      }
    }
    if (raised && t.writer_waiting.load()) {
      std::lock_guard lock(t.mu);
      t.noreader.notify_all();
    }

    if (!t.writer_done.load()) {
      const int64_t written = t.write.load();
      if (pos_ < written) return ReadWritten(buf, written);
    }

    std::unique_lock lock(t.mu);
    if (t.writer_done.load() && !t.writer_err.Is(io::ErrEOF)) return {0, t.writer_err};
    for (;;) {
      if (closed_.load()) return {0, io::ErrClosedPipe};
      const int64_t written = t.write.load();
      if (pos_ < written) {
        lock.unlock();
        return ReadWritten(buf, written);
      }
      if (t.writer_done.load()) return {0, t.writer_err};
      t.waiting_readers++;
      t.nodata.wait(lock);
      t.waiting_readers--;
    }
  }

  errs::Error Close() override { return CloseWithError({}); }

  // Reads from the bytes below written, which the writer has put into the
  // file already.
  io::ReadResult ReadWritten(io::ByteSpan buf, int64_t written) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(written - pos_, static_cast<int64_t>(buf.size())));
    auto res = tee_->buffer->ReadAt(buf.first(n), pos_);
    pos_ += static_cast<int64_t>(res.n);
    // These bytes were written: a short file is damage, not the end.
    if (res.err.Is(io::ErrEOF)) res.err = io::ErrUnexpectedEOF;
    return res;
  }

  errs::Error CloseWithError(errs::Error) override {
    errs::Error err;
    if (!closed_.exchange(true)) err = tee_->buffer->Close();
    {
      std::lock_guard g(tee_->mu);
    }
    // Wake the writer (one fewer reader) and a Read of this reader blocked
    // in another thread.
    tee_->noreader.notify_all();
    tee_->nodata.notify_all();
    return err;
  }

 private:
  const std::shared_ptr<Tee> tee_;
  int64_t pos_ = 0;  // used by the reading thread only
  std::atomic<bool> closed_{false};
};

class TeeWriter final : public PipeWriter {
 public:
  explicit TeeWriter(std::shared_ptr<Tee> tee) : tee_(std::move(tee)) {}
  ~TeeWriter() override {
    // An owner that closed the writer already gets ErrClosedPipe here.
    errs::Error err = CloseWithError(io::ErrClosedPipe);
    if (err && !err.Is(io::ErrClosedPipe)) log::L().Named("sync2").Warn("tee writer closed with an error", log::Err(err));
  }

  io::WriteResult Write(io::ConstByteSpan data) override {
    Tee& t = *tee_;
    std::unique_lock lock(t.mu);
    for (;;) {
      if (t.writer_done.load()) return {0, io::ErrClosedPipe};
      if (t.max_read.load() >= t.write.load()) {
        const int64_t at = t.write.load();
        lock.unlock();
        auto res = t.buffer->WriteAt(data, at);
        lock.lock();
        t.write.store(at + static_cast<int64_t>(res.n));
        const bool wake = t.waiting_readers > 0;
        lock.unlock();
        if (wake) t.nodata.notify_all();
        return res;
      }
      if (t.buffer->Open() <= 1) return {0, io::ErrClosedPipe};
      // Announced before the last look at the demand: a reader that raises
      // it after this look sees the announcement and wakes the writer.
      t.writer_waiting.store(true);
      if (t.max_read.load() < t.write.load()) t.noreader.wait(lock);
      t.writer_waiting.store(false);
    }
  }

  errs::Error Close() override { return CloseWithError({}); }

  errs::Error CloseWithError(errs::Error reason) override {
    {
      std::lock_guard g(tee_->mu);
      if (tee_->writer_done.load()) return io::ErrClosedPipe;
      tee_->writer_done.store(true);
      tee_->writer_err = reason ? reason : io::ErrEOF;
    }
    tee_->nodata.notify_all();
    tee_->noreader.notify_all();  // a Write of this writer blocked in another thread
    return tee_->buffer->Close();
  }

 private:
  const std::shared_ptr<Tee> tee_;
};

}  // namespace

Result<TeeFile> NewTeeFile(int n, const std::string& dir, env::FileSystem& fs) {
  if (n < 0) return errs::Errorf("tee: invalid number of readers {}", n);

  KUVRA_ASSIGN_OR_RETURN(std::unique_ptr<env::File> created, fs.CreateTemp(dir, "tee"));
  // From here the shared file owns the file and its name, so that nothing
  // is left behind even if building the rest fails.
  auto file = std::make_shared<SharedFile>(std::move(created), fs, int64_t{n} + 1);
  auto tee = std::make_shared<Tee>(std::move(file));

  TeeFile out;
  out.readers.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out.readers.push_back(std::make_unique<TeeReader>(tee));
  out.writer = std::make_unique<TeeWriter>(tee);
  return out;
}

}  // namespace kuvra::internal::sync2
