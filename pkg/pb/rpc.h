// Glue between the project's contexts and errors and the gRPC client runtime,
// used by the typed service clients.
#pragma once

#include <optional>

#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include "platform/context/context.h"
#include "platform/errs/errs.h"

namespace kuvra::pkg::pb {

// The error of a failed call: text "rpc error: code = <Code> desc = <message>",
// carrying the grpc::Status as payload (see StatusOf). The empty error for an
// OK status.
Error StatusError(const grpc::Status& status);
// The gRPC status carried by err (through class wrappers), if any.
std::optional<grpc::Status> StatusOf(const Error& err);
// The code of the status carried by err; grpc::StatusCode::UNKNOWN when err
// carries none, grpc::StatusCode::OK for the empty error.
grpc::StatusCode StatusCodeOf(const Error& err);

// The per-call state of one gRPC call made under a project context: the
// ClientContext carries the context's deadline, and cancelling the context
// cancels the call. Not copyable or movable; lives as long as the call.
class CallContext {
 public:
  explicit CallContext(const Context& ctx);
  CallContext(const CallContext&) = delete;
  CallContext& operator=(const CallContext&) = delete;
  ~CallContext();

  grpc::ClientContext* get() { return &cc_; }
  const grpc::ClientContext* get_const() const { return &cc_; }
  const Context& ctx() const { return ctx_; }

  // The error for a call that ended with status: the context's own error
  // (context canceled, context deadline exceeded) when the context has ended,
  // else StatusError(status).
  Error Result(const grpc::Status& status) const;

 private:
  Context ctx_;
  grpc::ClientContext cc_;
  context::CancelRegistration reg_;
};

}  // namespace kuvra::pkg::pb
