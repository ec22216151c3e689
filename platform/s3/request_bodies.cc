// Request bodies: the authenticated reader of a body (aws-chunked or plain,
// with its declared length) and the reading of the small XML bodies of
// bucket and multipart requests, bounded in size.
#include "platform/s3/api_internal.h"

#include <fmt/format.h>

#include "platform/s3/apierror/apierror.h"
#include "platform/s3/errors.h"
#include "platform/s3/request_auth.h"

namespace kuvra::platform::s3 {

using namespace api_internal;

namespace api_internal {

// Whether the body comes in aws-chunked framing (its payload length is then
// x-amz-decoded-content-length).
bool IsAwsChunked(const HttpRequest& http) {
  const auto* mode = http.Header("x-amz-content-sha256");
  return mode && mode->starts_with("STREAMING-");
}

// Whether a PUT or part upload declares its size: a Content-Length, or an
// aws-chunked body (sent with HTTP chunked transfer) that names its decoded
// length. A plain chunked body of unknown size is refused, as S3 does.
bool DeclaresSize(const HttpRequest& http) {
  if (http.content_length) return true;
  return http.chunked && IsAwsChunked(http) && http.Header("x-amz-decoded-content-length");
}

}  // namespace api_internal

Result<std::unique_ptr<HashReader>> S3Api::BodyReader(Request& r, int64_t* declared) {
  int64_t raw_length = -1;
  if (r.http.content_length) {
    raw_length = static_cast<int64_t>(*r.http.content_length);
  } else if (!r.http.chunked) {
    raw_length = 0;
  }
  int64_t length = raw_length;
  if (const auto* d = r.Header("x-amz-decoded-content-length")) {
    int64_t decoded;
    if (!ParseNonNegative(*d, &decoded)) return apierror::Make(apierror::kInvalidArgument);
    // Only aws-chunked bodies are read to their decoded length; a plain
    // body is read to its Content-Length, whatever else it names.
    if (IsAwsChunked(r.http)) length = decoded;
  }
  *declared = length;
  return auth_->NewBodyReader(r.ex.Body(), *r.auth, r.http, raw_length);
}

void S3Api::FailBodyRequest(Request& r, const Error& err) {
  if (ToApiError(err).status == 503 && !r.ex.BodyDone()) {
    io::DiscardWriter discard;
    (void)io::Copy(discard, r.ex.Body());  // a broken body closes the connection as before
  }
  Fail(r, err);
}

Result<std::string> S3Api::ReadSmallBody(Request& r, size_t limit) {
  if (r.http.content_length && *r.http.content_length > limit) {
    return apierror::Make(apierror::kMalformedXML);  // S3 answers oversized XML bodies this way
  }
  int64_t declared;
  KUVRA_ASSIGN_OR_RETURN(auto reader, BodyReader(r, &declared));
  std::string body;
  char buf[16 * 1024];
  for (;;) {
    auto [n, err] = reader->Read(io::ByteSpan(reinterpret_cast<uint8_t*>(buf), sizeof buf));
    body.append(buf, n);
    if (body.size() > limit) return apierror::Make(apierror::kMalformedXML);
    if (err.Is(io::ErrEOF)) break;
    if (err) return err;
  }
  return body;
}

}  // namespace kuvra::platform::s3
