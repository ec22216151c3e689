// The aws-chunked body decoder: removes the framing of
// STREAMING-AWS4-HMAC-SHA256-PAYLOAD (signed chunks),
// STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER (signed chunks and a signed
// trailer) and STREAMING-UNSIGNED-PAYLOAD-TRAILER (plain chunks and a
// trailer).
//
//   <hex size>[;chunk-signature=<sig>]\r\n<data>\r\n ... 0[;chunk-signature=<sig>]\r\n
//   [<name>:<value>\r\n ... [x-amz-trailer-signature:<sig>\r\n]]\r\n
//
// A signed chunk is read whole and its signature checked before any of its
// bytes are handed out; chunks larger than the cap are refused before they
// are read. Read ends with ErrEOF after the final chunk (and its trailer)
// verified; faults fail with an Error carrying the S3 answer
// (SignatureDoesNotMatch, IncompleteBody, InvalidChunkSizeError,
// MalformedTrailerError), after which every Read fails the same way. A raw
// reader that keeps answering no bytes and no error fails the body with
// IncompleteBody. Errors of the raw reader pass through.
//
// Borrows raw. Not thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/io/io.h"
#include "platform/s3/auth/digest.h"
#include "platform/s3/auth/request.h"

namespace kuvra::platform::s3::auth {

enum class ChunkedMode { kSigned, kSignedTrailer, kUnsignedTrailer };

// The chain that signed chunks continue: the request's signing key, time,
// scope and signature (unused for kUnsignedTrailer).
struct ChunkSigner {
  std::string signing_key;
  std::string amz_date;
  std::string scope;
  std::string seed_signature;
};

class AwsChunkedReader final : public io::Reader {
 public:
  AwsChunkedReader(io::Reader& raw, ChunkedMode mode, ChunkSigner signer, int64_t max_chunk = kMaxChunkSize);
  ~AwsChunkedReader() override;

  io::ReadResult Read(io::ByteSpan buf) override;

  // The trailing headers (lower-case names, trimmed values, without the
  // trailer signature), complete once Read reported ErrEOF.
  const std::vector<Header>& Trailers() const { return trailers_; }

 private:
  enum class State { kHeader, kServe, kStream, kTrailer, kEnd, kDone };

  Error Fill();
  Error ReadLine(std::string& line);
  Error ReadExact(uint8_t* dst, size_t n);
  Error ReadCRLF();
  Error NextHeader();
  Error ReadSignedChunk(uint8_t* dst);
  Error ReadTrailer();
  Error CheckEnd();
  io::ReadResult Fail(Error err);

  io::Reader& raw_;
  ChunkedMode mode_;
  ChunkSigner signer_;
  int64_t max_chunk_;
  std::string prev_signature_;

  // Read-ahead of the raw body.
  std::unique_ptr<uint8_t[]> buf_;
  size_t pos_ = 0, end_ = 0;
  bool raw_eof_ = false;

  State state_ = State::kHeader;
  uint64_t chunk_size_ = 0;
  uint64_t chunk_left_ = 0;  // kStream: bytes of the chunk not yet read
  std::string chunk_sig_;
  std::vector<uint8_t> chunk_;  // kServe: the verified chunk
  size_t serve_pos_ = 0;
  Hash sha256_{HashAlgo::kSHA256};
  std::vector<Header> trailers_;
  Error err_;
};

}  // namespace kuvra::platform::s3::auth
