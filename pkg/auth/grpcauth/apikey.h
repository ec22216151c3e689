// Authorisation of satellite calls: an interceptor that sends the API key as
// the request metadata "apikey" with every unary call of a connection.
//
// The key is a secret: it is sent only as metadata and never appears in an
// error text or a log line made here.
#pragma once

#include <memory>
#include <string>

#include <grpcpp/support/client_interceptor.h>

#include "platform/errs/result.h"

namespace kuvra::pkg::auth::grpcauth {

inline const ErrorClass kGrpcAuthError{"grpcauth error"};

// The metadata key that carries the API key.
inline constexpr const char* kAPIKeyMetadata = "apikey";

using InterceptorFactory = grpc::experimental::ClientInterceptorFactoryInterface;

// A unary client interceptor factory whose interceptors append ("apikey",
// api_key) to the outgoing metadata of each unary call (metadata already
// present stays) and otherwise leave the call and its result unchanged.
// Streaming calls are not touched. The factory is immutable and safe for
// concurrent use.
//
// Fails with Error "API key contains characters that cannot be sent as
// metadata" when the key holds a byte outside printable ASCII (0x20..0x7E),
// which the runtime would refuse on every call.
Result<std::shared_ptr<InterceptorFactory>> NewAPIKeyInjector(std::string api_key);

}  // namespace kuvra::pkg::auth::grpcauth
