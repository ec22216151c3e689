// S3 request authentication and request bodies, independent of the HTTP
// server that carries them.
//
// Authenticate checks one request against one access key / secret key pair:
// AWS Signature V4 in the Authorization header or in a presigned query
// string, and Signature V2 in the Authorization header or in a presigned
// query string. Failures are Errors carrying an apierror::ApiError payload
// (the S3 code, message and status to answer with).
//
// NewBodyReader wraps the request's raw body (already de-chunked of any HTTP
// Transfer-Encoding) in the reader a back end receives: it removes
// aws-chunked framing (verifying every chunk signature before releasing the
// chunk's bytes), enforces the declared length, computes MD5 always and
// checks what the request declared (x-amz-content-sha256, Content-MD5,
// x-amz-checksum-*, trailing checksums). A mismatch is reported as the error
// of the read that would have reported end of data, so that a back end which
// aborts on a read error never commits a body that failed its checks.
//
//   RequestView view{req.method, req.raw_path, req.raw_query, req.headers};
//   KUVRA_ASSIGN_OR_RETURN(auto auth, auth::Authenticate(view, creds, now));
//   KUVRA_ASSIGN_OR_RETURN(auto body, auth::NewBodyReader(raw, auth, view, content_length));
//
// Every function here is safe to call concurrently; a BodyReader is used by
// one task at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errs/result.h"
#include "platform/io/io.h"

namespace kuvra::platform::s3::auth {

using Header = std::pair<std::string, std::string>;

// A request as the authentication sees it. Borrows everything: the viewed
// strings and headers must outlive the view (and the calls that take it).
struct RequestView {
  std::string_view method;     // "PUT"
  std::string_view raw_path;   // the target up to '?', still percent-encoded
  std::string_view raw_query;  // the target after '?', still percent-encoded, no '?'
  // Header fields, names lower-cased, values as received, in arrival order
  // (a name may repeat).
  std::span<const Header> headers;
  // The bucket when the Host header names it (virtual-host style), else
  // empty; Signature V2 signs "/<bucket>" in front of the path then.
  std::string_view vhost_bucket;

  // The first value of the named (lower-case) header, or nullptr.
  const std::string* Find(std::string_view name) const;
};

// The key pair requests are checked against.
struct Credentials {
  std::string access_key;
  std::string secret_key;
};

enum class Scheme {
  kV4Header,     // Authorization: AWS4-HMAC-SHA256 ...
  kV4Presigned,  // ?X-Amz-Algorithm=AWS4-HMAC-SHA256&...
  kV2Header,     // Authorization: AWS AK:sig
  kV2Presigned,  // ?AWSAccessKeyId=...&Expires=...&Signature=...
};

// What a successful authentication learned; NewBodyReader needs it to check
// signed chunks. Copyable value.
struct AuthResult {
  Scheme scheme = Scheme::kV4Header;
  std::string access_key;
  // The payload hash the signature covers: lower-case hex SHA-256,
  // "UNSIGNED-PAYLOAD", or one of the "STREAMING-..." markers. Empty for V2.
  std::string content_sha256;
  // Signature V4 only: the request time ("20240102T030405Z"), the credential
  // scope ("20240102/us-east-1/s3/aws4_request"), the derived signing key
  // (32 raw bytes) and the request's signature (lower-case hex), which seeds
  // the chain of chunk signatures.
  std::string amz_date;
  std::string scope;
  std::string signing_key;
  std::string signature;
  // Signature V4 only: the names of the headers the signature covers,
  // lower-case.
  std::vector<std::string> signed_headers;
};

// The longest clock difference a request may have with the server.
inline constexpr std::chrono::minutes kMaxClockSkew{15};
// The longest validity of a presigned V4 URL (7 days, in seconds).
inline constexpr int64_t kMaxPresignedExpiry = 7 * 24 * 3600;
// The largest aws-chunked chunk accepted (bytes of payload in one chunk).
inline constexpr int64_t kMaxChunkSize = 16 << 20;

// Checks the request's signature at server time now. Fails with an Error
// carrying the S3 answer: AccessDenied (no credentials at all, or an expired
// presigned URL), InvalidAccessKeyId, SignatureDoesNotMatch,
// AuthorizationHeaderMalformed, RequestTimeTooSkewed, InvalidArgument or
// InvalidRequest (malformed x-amz-content-sha256, unsupported algorithm).
Result<AuthResult> Authenticate(const RequestView& req, const Credentials& creds,
                                std::chrono::system_clock::time_point now);

// The checked request body. Read yields the decoded payload and reports
// ErrEOF only once every check passed; otherwise the final read (or the first
// read that finds a framing fault or a bad chunk signature) fails with an
// Error carrying IncompleteBody, BadDigest, XAmzContentSHA256Mismatch,
// SignatureDoesNotMatch, InvalidChunkSizeError, IncompleteBody or
// MalformedTrailerError, and keeps failing with it. Errors of the raw reader
// pass through unchanged. Bytes beyond the declared length are not read.
//
// Borrows the raw reader given to NewBodyReader. Not thread-safe.
class BodyReader : public io::Reader {
 public:
  // The declared length of the decoded payload, or -1 when unknown.
  virtual int64_t Size() const = 0;
  // Bytes delivered by Read so far.
  virtual int64_t BytesRead() const = 0;
  // MD5 of the bytes delivered so far (the body's MD5 once Read reported
  // ErrEOF), 16 raw bytes or lower-case hex.
  virtual std::string MD5() const = 0;
  virtual std::string MD5Hex() const = 0;
  // The SHA-256 the request declared in x-amz-content-sha256, lower-case hex;
  // "" for UNSIGNED-PAYLOAD, streaming payloads or when none was declared.
  virtual std::string SHA256Hex() const = 0;
};

// Whether the signature of an authenticated request covers its body, so
// that the body reader refuses any other body: a signed payload hash or
// signed chunks, or else a signed Content-MD5 or x-amz-checksum-* header
// (Signature V2 signs Content-MD5 and every x-amz-* header). A checksum that
// only an unsigned trailer carries does not count.
bool BodyAuthenticated(const AuthResult& auth, const RequestView& req);

// The checked reader over raw for an authenticated request. content_length
// is the length of the raw body as the HTTP request declared it (-1 when it
// was sent with Transfer-Encoding: chunked). For aws-chunked bodies the
// payload length comes from x-amz-decoded-content-length. Fails at once with
// InvalidDigest (malformed Content-MD5), InvalidArgument (a malformed
// x-amz-checksum-* or x-amz-decoded-content-length),
// MissingContentLength, or InvalidRequest (an aws-chunked body the
// authentication does not allow).
Result<std::unique_ptr<BodyReader>> NewBodyReader(io::Reader& raw, const AuthResult& auth,
                                                  const RequestView& req, int64_t content_length);

}  // namespace kuvra::platform::s3::auth
