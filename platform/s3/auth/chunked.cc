/*
 * Decodes the body as a state machine driven by Read: NextHeader parses a size line and picks the
 * next state, the chunk's data is served, and the loop goes back to the header until a zero size
 * leads to the trailer or the end. Fill loads the read-ahead in which ReadLine finds lines, while
 * chunk data takes what is buffered first and then reads straight into its destination. Both paths
 * share pos_, end_ and raw_eof_, so buffered bytes must be used up before the raw reader is asked
 * for data directly. Signatures form a chain through prev_signature_, which moves on only after a
 * match.
 */
#include "platform/s3/auth/chunked.h"

#include <algorithm>
#include <cstring>

#include "platform/s3/auth/digest.h"
#include "platform/s3/auth/errors.h"
#include "platform/s3/auth/signing.h"
#include "platform/strings/strings.h"

namespace kuvra::platform::s3::auth {

using strings::AsciiLower;

namespace {

// Must stay larger than kMaxLine: ReadLine gives up on a longer unfinished line, so Fill still
// finds room once the unread bytes are at the front.
constexpr size_t kBufSize = 64 << 10;
constexpr size_t kMaxLine = 4096;
constexpr size_t kMaxTrailers = 16;

Error Malformed(std::string_view what) {
  apierror::ApiError api = kMalformedChunk;
  api.message += " (" + std::string(what) + ")";
  return apierror::Make(api);
}

}  // namespace

// prev_signature_ starts from the member signer_, not from the moved-from parameter, which relies
// on the class declaring signer_ first.
AwsChunkedReader::AwsChunkedReader(io::Reader& raw, ChunkedMode mode, ChunkSigner signer, int64_t max_chunk)
    : raw_(raw),
      mode_(mode),
      signer_(std::move(signer)),
      max_chunk_(max_chunk),
      prev_signature_(signer_.seed_signature),
      buf_(new uint8_t[kBufSize]) {}

AwsChunkedReader::~AwsChunkedReader() = default;

// Keeping the error makes a fault final: Read tests err_ before state_, so parsing does not resume
// from a half-read position.
io::ReadResult AwsChunkedReader::Fail(Error err) {
  err_ = std::move(err);
  return {0, err_};
}

// Reads more of the raw body into the read-ahead (after what is buffered).
Error AwsChunkedReader::Fill() {
  // Moving the unread bytes leaves one free run at the tail. Pointers into buf_ taken earlier are
  // stale after this, which is why ReadLine computes begin anew on each round.
  if (pos_ > 0) {
    std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  if (end_ == kBufSize) return {};
  for (int empty = 0; empty < 100; ++empty) {
    auto r = raw_.Read(io::ByteSpan(buf_.get() + end_, kBufSize - end_));
    end_ += r.n;
    if (r.err) {
      if (!r.err.Is(io::ErrEOF)) return r.err;
      // The end may arrive together with bytes, which still count as success. Without bytes the
      // result is kIncompleteBody, and CheckEnd uses raw_eof_ to tell that apart from a real read
      // error.
      raw_eof_ = true;
      return r.n > 0 ? Error() : apierror::Make(apierror::kIncompleteBody);
    }
    if (r.n > 0) return {};
  }
  return Malformed("the body reader makes no progress");
}

// Yields a line without its LF or CRLF; a bare LF is accepted. For "5\r\n" len is 2, the line
// becomes "5" and pos_ moves by 3. The length limit counts the CR.
Error AwsChunkedReader::ReadLine(std::string& line) {
  for (;;) {
    auto* begin = buf_.get() + pos_;
    auto* nl = static_cast<uint8_t*>(std::memchr(begin, '\n', end_ - pos_));
    if (nl != nullptr) {
      size_t len = static_cast<size_t>(nl - begin);
      if (len > kMaxLine) return Malformed("line too long");
      line.assign(reinterpret_cast<const char*>(begin), len);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      pos_ += len + 1;
      return {};
    }
    if (end_ - pos_ > kMaxLine) return Malformed("line too long");
    // Tested only after the search above, because the read that met the end may also have
    // delivered the last line.
    if (raw_eof_) return apierror::Make(apierror::kIncompleteBody);
    KUVRA_RETURN_IF_ERROR(Fill());
  }
}

// Asks the raw reader for no more than is still missing, so bytes after the request stay unread.
// With n = 10 and 4 bytes buffered, it copies 4 and reads 6.
Error AwsChunkedReader::ReadExact(uint8_t* dst, size_t n) {
  size_t have = std::min(n, end_ - pos_);
  std::memcpy(dst, buf_.get() + pos_, have);
  pos_ += have;
  dst += have;
  n -= have;
  int empty = 0;
  while (n > 0) {
    if (raw_eof_) return apierror::Make(apierror::kIncompleteBody);
    // Large remainders go straight to dst, past the read-ahead.
    auto r = raw_.Read(io::ByteSpan(dst, n));
    dst += r.n;
    n -= r.n;
    if (r.err) {
      if (!r.err.Is(io::ErrEOF)) return r.err;
      raw_eof_ = true;
    } else if (r.n == 0 && ++empty >= 100) {
      return Malformed("the body reader makes no progress");
    }
  }
  return {};
}

Error AwsChunkedReader::ReadCRLF() {
  uint8_t crlf[2];
  KUVRA_RETURN_IF_ERROR(ReadExact(crlf, 2));
  if (crlf[0] != '\r' || crlf[1] != '\n') return Malformed("chunk data not followed by CRLF");
  return {};
}

// Parses "<hex>[;ext...]" and moves to the chunk's data or the end.
Error AwsChunkedReader::NextHeader() {
  std::string line;
  KUVRA_RETURN_IF_ERROR(ReadLine(line));
  std::string_view v = line;
  size_t semi = v.find(';');
  std::string_view hex = TrimSpace(v.substr(0, semi));
  // Sixteen hex digits fill exactly 64 bits, so the shifts below cannot lose any. "400" gives 4,
  // then 64, then 1024.
  if (hex.empty() || hex.size() > 16) return Malformed("bad chunk size");
  uint64_t size = 0;
  for (char c : hex) {
    int d = strings::HexDigitValue(c);
    if (d < 0) return Malformed("bad chunk size");
    size = size << 4 | static_cast<uint64_t>(d);
  }
  // Checked before any data is read, so it also bounds the chunk_.resize in Read.
  if (size > static_cast<uint64_t>(max_chunk_)) return apierror::Make(kChunkTooLarge);
  // Cleared so that a chunk without the extension cannot be checked against the signature of the
  // chunk before it.
  chunk_sig_.clear();
  // Other extensions are skipped, and if chunk-signature is repeated the last one counts.
  while (semi != std::string_view::npos) {
    v = v.substr(semi + 1);
    semi = v.find(';');
    std::string_view ext = TrimSpace(v.substr(0, semi));
    if (ext.starts_with("chunk-signature=")) chunk_sig_ = std::string(ext.substr(16));
  }
  bool is_signed = mode_ != ChunkedMode::kUnsignedTrailer;
  if (is_signed && chunk_sig_.size() != 64) return apierror::Make(apierror::kSignatureDoesNotMatch);
  chunk_size_ = size;
  if (size == 0) {
    if (is_signed) {
      std::string expected =
          ChunkSignatureV4(signer_.signing_key, signer_.amz_date, signer_.scope, prev_signature_, Sha256(""));
      if (!ConstantTimeEqual(expected, chunk_sig_)) return apierror::Make(apierror::kSignatureDoesNotMatch);
      // For kSignedTrailer the final chunk's signature is the link that the trailer signature
      // continues from.
      prev_signature_ = expected;
    }
    state_ = mode_ == ChunkedMode::kSigned ? State::kEnd : State::kTrailer;
    return {};
  }
  chunk_left_ = size;
  state_ = is_signed ? State::kServe : State::kStream;
  serve_pos_ = 0;
  chunk_.clear();
  return {};
}

// Reads the whole signed chunk into dst (chunk_size_ bytes), checks its
// signature and the CRLF after it.
Error AwsChunkedReader::ReadSignedChunk(uint8_t* dst) {
  KUVRA_RETURN_IF_ERROR(ReadExact(dst, chunk_size_));
  sha256_.Update(dst, chunk_size_);
  // Final also resets sha256_, so the next chunk starts with a fresh hash.
  std::string expected =
      ChunkSignatureV4(signer_.signing_key, signer_.amz_date, signer_.scope, prev_signature_, sha256_.Final());
  if (!ConstantTimeEqual(expected, chunk_sig_)) return apierror::Make(apierror::kSignatureDoesNotMatch);
  prev_signature_ = expected;
  return ReadCRLF();
}

// Collects the trailing headers and, in signed mode, checks them as one text of "name:value\n"
// lines in arrival order. "X-Amz-Meta-A: b" contributes "x-amz-meta-a:b\n".
Error AwsChunkedReader::ReadTrailer() {
  std::string canonical, signature;
  bool have_signature = false;
  for (;;) {
    std::string line;
    if (raw_eof_ && pos_ == end_) break;  // some clients end without the empty line
    KUVRA_RETURN_IF_ERROR(ReadLine(line));
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) return apierror::Make(kMalformedTrailer);
    std::string name = AsciiLower(TrimSpace(std::string_view(line).substr(0, colon)));
    std::string value(TrimSpace(std::string_view(line).substr(colon + 1)));
    if (name == "x-amz-trailer-signature") {
      have_signature = true;
      signature = std::move(value);
      continue;
    }
    // The signature line has to come last; a header after it is refused.
    if (have_signature || trailers_.size() >= kMaxTrailers) return apierror::Make(kMalformedTrailer);
    canonical.append(name).append(":").append(value).append("\n");
    trailers_.emplace_back(std::move(name), std::move(value));
  }
  if (mode_ == ChunkedMode::kSignedTrailer) {
    if (!have_signature) return apierror::Make(kMalformedTrailer);
    std::string expected =
        TrailerSignatureV4(signer_.signing_key, signer_.amz_date, signer_.scope, prev_signature_, canonical);
    if (!ConstantTimeEqual(expected, signature)) return apierror::Make(apierror::kSignatureDoesNotMatch);
  }
  return CheckEnd();
}

// After the framing ends the body must end too. Reaching the raw end is
// what is wanted here; any other failure to read on (an error of the raw
// reader, a reader that makes no progress) ends the body with that error.
Error AwsChunkedReader::CheckEnd() {
  while (pos_ == end_ && !raw_eof_) {
    Error err = Fill();
    if (err && !raw_eof_) return err;
  }
  if (pos_ != end_) return Malformed("data after the final chunk");
  state_ = State::kDone;
  return {};
}

io::ReadResult AwsChunkedReader::Read(io::ByteSpan buf) {
  if (err_) return {0, err_};
  // Answered before the state machine runs, since with no room kStream would ask the raw reader
  // for zero bytes and take the empty answers for a stalled body.
  if (buf.empty()) return {0, {}};
  for (;;) {
    switch (state_) {
      case State::kHeader:
        if (Error err = NextHeader()) return Fail(std::move(err));
        continue;
      case State::kServe:
        // Both conditions together mean the chunk is not loaded yet. A loaded chunk_ is not empty,
        // because a size of zero does not lead to this state.
        if (chunk_.empty() && serve_pos_ == 0) {
          if (buf.size() >= chunk_size_) {
            // The whole chunk fits: verify it in place, no copy.
            if (Error err = ReadSignedChunk(buf.data())) return Fail(std::move(err));
            state_ = State::kHeader;
            return {static_cast<size_t>(chunk_size_), {}};
          }
          chunk_.resize(chunk_size_);
          if (Error err = ReadSignedChunk(chunk_.data())) return Fail(std::move(err));
        }
        {
          // A 10-byte chunk read through a 4-byte buffer goes out as 4, 4 and 2 bytes; the last
          // step clears chunk_ so the next one is loaded and verified afresh.
          size_t n = std::min(buf.size(), chunk_.size() - serve_pos_);
          std::memcpy(buf.data(), chunk_.data() + serve_pos_, n);
          serve_pos_ += n;
          if (serve_pos_ == chunk_.size()) {
            state_ = State::kHeader;
            chunk_.clear();
            serve_pos_ = 0;
          }
          return {n, {}};
        }
      case State::kStream: {
        // Limited to the chunk, so a direct raw read cannot swallow the CRLF and the next header
        // into the caller's buffer.
        size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), chunk_left_));
        size_t n;
        if (pos_ < end_) {
          n = std::min(want, end_ - pos_);
          std::memcpy(buf.data(), buf_.get() + pos_, n);
          pos_ += n;
        } else {
          if (raw_eof_) return Fail(apierror::Make(apierror::kIncompleteBody));
          io::ReadResult r = raw_.Read(buf.first(want));
          for (int empty = 1; r.n == 0 && !r.err; ++empty) {
            if (empty >= 100) return Fail(Malformed("the body reader makes no progress"));
            r = raw_.Read(buf.first(want));
          }
          n = r.n;
          if (r.err) {
            if (!r.err.Is(io::ErrEOF)) return Fail(r.err);
            raw_eof_ = true;
            if (n == 0) return Fail(apierror::Make(apierror::kIncompleteBody));
          }
        }
        chunk_left_ -= n;
        if (chunk_left_ == 0) {
          // The CRLF is consumed with the chunk's last bytes. If that fails, the n bytes already
          // in buf are reported along with the error, which is why Fail, with its count of zero,
          // is not used.
          if (Error err = ReadCRLF()) {
            err_ = std::move(err);
            return {n, err_};
          }
          state_ = State::kHeader;
        }
        return {n, {}};
      }
      case State::kTrailer:
        if (Error err = ReadTrailer()) return Fail(std::move(err));
        continue;
      case State::kEnd: {
        // "0;chunk-signature=...\r\n" is followed by an empty line.
        if (!(raw_eof_ && pos_ == end_)) {
          std::string line;
          if (Error err = ReadLine(line)) return Fail(std::move(err));
          if (!line.empty()) return Fail(Malformed("data after the final chunk"));
        }
        if (Error err = CheckEnd()) return Fail(std::move(err));
        continue;
      }
      case State::kDone:
        // Not stored in err_; state_ stays kDone, so later reads with a non-empty buffer report
        // the end again.
        return {0, io::ErrEOF};
    }
  }
}

}  // namespace kuvra::platform::s3::auth
