// Readers of the segment store: one that looks ahead once to tell an inline
// segment from a remote one, and one that counts the bytes read through it.
// Both wrap a reader they do not own and are used by one thread at a time.
#pragma once

#include <cstdint>

#include "platform/errs/result.h"
#include "platform/io/io.h"

namespace kuvra::pkg::storage::segments {

class PeekThresholdReader final : public io::Reader {
 public:
  explicit PeekThresholdReader(io::Reader& r) : r_(r) {}

  // Whether the reader holds more than threshold bytes: reads ahead up to
  // threshold + 1 bytes (the buffer grows as data arrives, so a large
  // threshold costs only what is read). An end of data before that answers
  // false; another read failure answers that error unchanged. Fails (class
  // Error) when called twice or after Read.
  Result<bool> IsLargerThan(int64_t threshold);

  // Hands out the bytes read ahead first (never mixed with fresh reads in one
  // call), then reads the wrapped reader.
  io::ReadResult Read(io::ByteSpan buf) override;

  // The bytes read ahead and not yet handed out.
  io::ConstByteSpan Peeked() const { return io::ConstByteSpan(buf_).subspan(pos_); }

 private:
  io::Reader& r_;
  io::Bytes buf_;
  size_t pos_ = 0;
  bool is_larger_called_ = false;
  bool read_called_ = false;
};

class SizedReader final : public io::Reader {
 public:
  explicit SizedReader(io::Reader& r) : r_(r) {}
  io::ReadResult Read(io::ByteSpan buf) override {
    io::ReadResult res = r_.Read(buf);
    size_ += static_cast<int64_t>(res.n);
    return res;
  }
  // The bytes read so far.
  int64_t Size() const { return size_; }

 private:
  io::Reader& r_;
  int64_t size_ = 0;
};

}  // namespace kuvra::pkg::storage::segments
