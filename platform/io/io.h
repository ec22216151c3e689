// Byte streams: readers, writers and closers, with the contract the rest of
// the system is written against.
//
// Reader::Read fills up to buf.size() bytes and answers {n, err} together:
// n bytes were delivered whatever err says. End of data is ErrEOF (compare
// with Is). A read of zero bytes with no error is allowed and means "try
// again" (a multi read-closer gives one at the end of each part); Copy and
// ReadFull accept it.
//
// Writer::Write writes all of data or fails: n < data.size() always comes with
// an error.
//
// Interfaces are not thread-safe unless an implementation says so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/errs/result.h"

namespace kuvra::platform::io {

using Bytes = std::vector<uint8_t>;
using ByteSpan = std::span<uint8_t>;
using ConstByteSpan = std::span<const uint8_t>;

// Views a string's bytes.
inline ConstByteSpan AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view AsString(ConstByteSpan b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// "EOF": end of data.
extern const errs::Error ErrEOF;
// "unexpected EOF": data ended inside a unit that needed more.
extern const errs::Error ErrUnexpectedEOF;
// "io: read/write on closed pipe".
extern const errs::Error ErrClosedPipe;
// "short write".
extern const errs::Error ErrShortWrite;

struct ReadResult {
  size_t n = 0;
  errs::Error err;
};

struct WriteResult {
  size_t n = 0;
  errs::Error err;
};

// Bytes moved by a copy, and the error that ended it (empty at a clean end).
struct CopyResult {
  int64_t n = 0;
  errs::Error err;
};

class Reader {
 public:
  virtual ~Reader() = default;
  virtual ReadResult Read(ByteSpan buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual WriteResult Write(ConstByteSpan data) = 0;
};

class Closer {
 public:
  virtual ~Closer() = default;
  // Releases the resource; later calls may fail. Reports the close's error.
  virtual errs::Error Close() = 0;
};

class ReadCloser : public Reader, public Closer {};
class WriteCloser : public Writer, public Closer {};

// Random-access reads: reads up to buf.size() bytes at offset; fewer only
// with an error (ErrEOF at the end).
class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  virtual ReadResult ReadAt(ByteSpan buf, int64_t offset) = 0;
};

// Reads exactly buf.size() bytes. Ends early with ErrEOF when no byte was
// read, ErrUnexpectedEOF when some were, or the reader's own error.
ReadResult ReadFull(Reader& r, ByteSpan buf);

// Reads until ErrEOF; answers everything read and the first other error.
errs::Result<Bytes> ReadAll(Reader& r);

// Copies r into w in reads of up to 32 KiB until r's end of data (no error)
// or the first read or write error. Reads of zero bytes are skipped.
CopyResult Copy(Writer& w, Reader& r);
// Copy with a caller-supplied buffer (must not be empty).
CopyResult CopyBuffer(Writer& w, Reader& r, ByteSpan buf);

// Reads over a byte span that the caller keeps alive; no copy.
class SpanReader final : public ReadCloser {
 public:
  explicit SpanReader(ConstByteSpan data) : data_(data) {}
  ReadResult Read(ByteSpan buf) override;
  errs::Error Close() override { return {}; }
  size_t Remaining() const { return data_.size() - pos_; }

 private:
  ConstByteSpan data_;
  size_t pos_ = 0;
};

// Reads over bytes it owns.
class BytesReader final : public ReadCloser {
 public:
  explicit BytesReader(Bytes data) : data_(std::move(data)), r_(data_) {}
  explicit BytesReader(std::string_view s) : BytesReader(Bytes(s.begin(), s.end())) {}
  ReadResult Read(ByteSpan buf) override { return r_.Read(buf); }
  errs::Error Close() override { return {}; }

 private:
  Bytes data_;
  SpanReader r_;
};

// Appends everything written to a byte vector.
class BytesWriter final : public WriteCloser {
 public:
  WriteResult Write(ConstByteSpan data) override {
    out_.insert(out_.end(), data.begin(), data.end());
    return {data.size(), {}};
  }
  errs::Error Close() override { return {}; }
  const Bytes& bytes() const { return out_; }
  Bytes& bytes() { return out_; }
  std::string str() const { return std::string(AsString(out_)); }

 private:
  Bytes out_;
};

// Discards what is written.
class DiscardWriter final : public Writer {
 public:
  WriteResult Write(ConstByteSpan data) override { return {data.size(), {}}; }
};

// Reads at most n bytes of r, then reports ErrEOF. Does not own r.
class LimitedReader final : public Reader {
 public:
  LimitedReader(Reader& r, int64_t n) : r_(r), left_(n) {}
  ReadResult Read(ByteSpan buf) override;
  int64_t Remaining() const { return left_; }

 private:
  Reader& r_;
  int64_t left_;
};

// A read-closer over a reader it does not own: Read forwards to r, Close
// does nothing (whoever owns r closes it). r must outlive it.
class NopCloser final : public ReadCloser {
 public:
  explicit NopCloser(Reader& r) : r_(r) {}
  ReadResult Read(ByteSpan buf) override { return r_.Read(buf); }
  errs::Error Close() override { return {}; }

 private:
  Reader& r_;
};

// Reads and drops the first n bytes of r (nothing when n <= 0). Fails with
// r's error, or ErrUnexpectedEOF when r ends before n bytes.
errs::Error Skip(Reader& r, int64_t n);

}  // namespace kuvra::platform::io

namespace kuvra {
namespace io = platform::io;
}  // namespace kuvra
