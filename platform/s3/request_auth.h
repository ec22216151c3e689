// The seam between the S3 request handlers and request authentication:
// checking a request's signature, and turning its raw body into the checked
// body reader (HashReader) that back ends receive.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/errs/result.h"
#include "platform/io/io.h"
#include "platform/s3/http_server.h"
#include "platform/s3/object_layer.h"

namespace kuvra::platform::s3 {

// What authentication learned about one request (signing key, seed
// signature, ...); opaque to the handlers.
class AuthState {
 public:
  virtual ~AuthState() = default;
};

// Implementations are safe for concurrent use.
class RequestAuthenticator {
 public:
  virtual ~RequestAuthenticator() = default;
  // Checks the request's signature; the error carries the S3 answer
  // (AccessDenied, SignatureDoesNotMatch, ...).
  virtual Result<std::unique_ptr<AuthState>> Authenticate(const HttpRequest& req) = 0;
  // The checked reader over raw (the de-chunked HTTP body) for an
  // authenticated request; content_length is the raw body's declared length
  // (-1 when it came with Transfer-Encoding: chunked). The reader borrows
  // raw, auth and req; they outlive it.
  virtual Result<std::unique_ptr<HashReader>> NewBodyReader(io::Reader& raw, const AuthState& auth,
                                                            const HttpRequest& req,
                                                            int64_t content_length) = 0;
  // Whether the signature of an authenticated request covers its body (a
  // signed payload hash or signed chunks, or a signed Content-MD5 or
  // x-amz-checksum-* header that the body reader checks the body against).
  virtual bool BodyAuthenticated(const AuthState& auth, const HttpRequest& req) = 0;
};

// The authenticator for one access key / secret key pair.
std::unique_ptr<RequestAuthenticator> NewRequestAuthenticator(Credentials creds);

}  // namespace kuvra::platform::s3
