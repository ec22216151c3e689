/*
 * Runs readers to a goal: a full buffer, the end of data, or a byte count. Each loop counts the
 * bytes of a read before it looks at the error, since both can come together. Skip is built from
 * the others: Copy moves a LimitedReader's bytes into a DiscardWriter.
 */
#include "platform/io/io.h"

#include <algorithm>
#include <cstring>

namespace kuvra::platform::io {

const errs::Error ErrEOF = errs::Error::Sentinel("EOF");
const errs::Error ErrUnexpectedEOF = errs::Error::Sentinel("unexpected EOF");
const errs::Error ErrClosedPipe = errs::Error::Sentinel("io: read/write on closed pipe");
const errs::Error ErrShortWrite = errs::Error::Sentinel("short write");

ReadResult ReadFull(Reader& r, ByteSpan buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto [n, err] = r.Read(buf.subspan(got));
    got += n;
    if (err) {
      // An error that comes with the last needed byte is dropped, as the request is already met.
      if (got >= buf.size()) return {got, {}};
      if (err.Is(ErrEOF)) return {got, got == 0 ? ErrEOF : ErrUnexpectedEOF};
      return {got, err};
    }
  }
  return {got, {}};
}

errs::Result<Bytes> ReadAll(Reader& r) {
  Bytes out;
  out.resize(512);
  size_t len = 0;
  for (;;) {
    // Doubles only when full (512, 1024, 2048), so the span passed to Read is not empty.
    if (len == out.size()) out.resize(out.size() * 2);
    auto [n, err] = r.Read(ByteSpan(out).subspan(len));
    len += n;
    if (err) {
      if (!err.Is(ErrEOF)) return err;
      out.resize(len);
      return out;
    }
  }
}

CopyResult CopyBuffer(Writer& w, Reader& r, ByteSpan buf) {
  CopyResult res;
  for (;;) {
    auto [n, rerr] = r.Read(buf);
    if (n > 0) {
      auto [wn, werr] = w.Write(ConstByteSpan(buf.data(), n));
      res.n += static_cast<int64_t>(wn);
      if (werr) {
        res.err = werr;
        return res;
      }
      if (wn != n) {
        res.err = ErrShortWrite;
        return res;
      }
    }
    if (rerr) {
      if (!rerr.Is(ErrEOF)) res.err = rerr;
      return res;
    }
  }
}

CopyResult Copy(Writer& w, Reader& r) {
  std::vector<uint8_t> buf(32 * 1024);
  return CopyBuffer(w, r, buf);
}

ReadResult SpanReader::Read(ByteSpan buf) {
  if (pos_ >= data_.size()) return {0, ErrEOF};
  size_t n = std::min(buf.size(), data_.size() - pos_);
  if (n) std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return {n, {}};
}

errs::Error Skip(Reader& r, int64_t n) {
  if (n <= 0) return {};
  LimitedReader limited(r, n);
  DiscardWriter discard;
  CopyResult res = Copy(discard, limited);
  if (res.err) return res.err;
  // ErrEOF from the limit and from r look the same to Copy, so only the count tells them apart: 3
  // bytes of "abc" for n = 4 means r ended early.
  if (res.n < n) return ErrUnexpectedEOF;
  return {};
}

ReadResult LimitedReader::Read(ByteSpan buf) {
  if (left_ <= 0) return {0, ErrEOF};
  if (static_cast<int64_t>(buf.size()) > left_) buf = buf.first(static_cast<size_t>(left_));
  auto res = r_.Read(buf);
  left_ -= static_cast<int64_t>(res.n);
  return res;
}

}  // namespace kuvra::platform::io
