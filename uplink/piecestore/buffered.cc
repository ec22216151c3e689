/*
 * Gathers small writes into blocks for an upload and serves small reads from blocks fetched from a
 * download, passing large ones straight through when nothing is held. The upload side keeps n_
 * bytes at the front of buf_ until a write would overflow it or Commit flushes them; the download
 * side holds the bytes from r_ to w_. Neither side takes a lock, so callers must serialise their
 * calls.
 */
#include <algorithm>
#include <cstring>

#include "uplink/piecestore/transfer.h"

namespace kuvra::uplink::piecestore {

BufferedUpload::BufferedUpload(std::unique_ptr<Uploader> upload, size_t size)
    : upload_(std::move(upload)), buf_(size) {}

kuvra::Error BufferedUpload::Flush() {
  if (err_) return err_;
  if (n_ == 0) return {};
  io::WriteResult w = upload_->Write(io::ConstByteSpan(buf_).first(n_));
  if (!w.err && w.n < n_) w.err = io::ErrShortWrite;
  if (w.err) {
    // Keep what did not go out, in front.
    if (w.n > 0 && w.n < n_) std::memmove(buf_.data(), buf_.data() + w.n, n_ - w.n);
    n_ -= std::min(w.n, n_);
    err_ = w.err;
    return err_;
  }
  n_ = 0;
  return {};
}

io::WriteResult BufferedUpload::Write(io::ConstByteSpan data) {
  if (finished_) return {0, io::ErrEOF};
  size_t total = 0;
  // An exact fit stays buffered. With a buffer of 8 holding 6, a write of 5 copies 2, flushes 8,
  // then leaves 3 buffered and returns 5.
  while (data.size() > buf_.size() - n_ && !err_) {
    size_t n;
    if (n_ == 0) {
      // Nothing buffered: a large write goes straight through.
      io::WriteResult w = upload_->Write(data);
      n = w.n;
      if (w.err) err_ = w.err;
    } else {
      n = buf_.size() - n_;
      std::memcpy(buf_.data() + n_, data.data(), n);
      n_ += n;
      (void)Flush();  // a failure stays in err_, which ends the loop
    }
    total += n;
    data = data.subspan(n);
  }
  if (err_) return {total, err_};
  std::memcpy(buf_.data() + n_, data.data(), data.size());
  n_ += data.size();
  total += data.size();
  return {total, {}};
}

kuvra::Error BufferedUpload::Cancel() {
  if (finished_) return io::ErrEOF;
  finished_ = true;
  n_ = 0;
  return upload_->Cancel();
}

CommitResult BufferedUpload::Commit() {
  if (finished_) return {std::nullopt, io::ErrEOF};
  finished_ = true;
  // An earlier write failure is still in err_, so Flush returns it here and it reaches the result.
  kuvra::Error flush_err = Flush();
  CommitResult r = upload_->Commit();
  r.err = errs::Combine(flush_err, r.err);
  return r;
}

BufferedDownload::BufferedDownload(std::unique_ptr<Downloader> download, size_t size)
    : download_(std::move(download)), buf_(std::max<size_t>(size, 16)) {}

io::ReadResult BufferedDownload::Read(io::ByteSpan buf) {
  if (buf.empty()) return {0, r_ == w_ ? std::exchange(err_, {}) : kuvra::Error()};
  if (r_ == w_) {
    if (err_) return {0, std::exchange(err_, {})};
    if (buf.size() >= buf_.size()) {
      // A read at least as large as the buffer goes straight through.
      return download_->Read(buf);
    }
    r_ = w_ = 0;
    io::ReadResult got = download_->Read(buf_);
    w_ = got.n;
    if (got.n == 0) return {0, got.err};
    // Bytes that came with an error are delivered first; the error waits for a later read and is
    // reported once.
    err_ = got.err;
  }
  const size_t n = std::min(buf.size(), w_ - r_);
  std::memcpy(buf.data(), buf_.data() + r_, n);
  r_ += n;
  return {n, {}};
}

}  // namespace kuvra::uplink::piecestore
