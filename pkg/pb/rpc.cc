/*
 * Carries deadlines, cancellation and failures between the project's contexts and errors and a
 * gRPC client call. A CallContext is built before the call and prepares its ClientContext; once
 * the call returns, Result turns the status into an error, putting the context's own ending ahead
 * of the status. StatusError keeps the whole status inside the error, and StatusOf and
 * StatusCodeOf look it up again there.
 */
#include "pkg/pb/rpc.h"

#include <chrono>
#include <string_view>

#include <fmt/format.h>

namespace kuvra::pkg::pb {
namespace {

std::string_view CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "Canceled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    default: return "";
  }
}

}  // namespace

Error StatusError(const grpc::Status& status) {
  if (status.ok()) return {};
  std::string_view name = CodeName(status.error_code());
  // A code without a name above is shown by its number, so 42 reads "Code(42)".
  std::string code = name.empty() ? fmt::format("Code({})", static_cast<int>(status.error_code()))
                                  : std::string(name);
  return Error::WithPayload(
      fmt::format("rpc error: code = {} desc = {}", code, status.error_message()), status);
}

std::optional<grpc::Status> StatusOf(const Error& err) {
  if (const grpc::Status* s = err.Find<grpc::Status>()) return *s;
  return std::nullopt;
}

grpc::StatusCode StatusCodeOf(const Error& err) {
  if (!err) return grpc::StatusCode::OK;
  if (const grpc::Status* s = err.Find<grpc::Status>()) return s->error_code();
  return grpc::StatusCode::UNKNOWN;
}

CallContext::CallContext(const Context& ctx) : ctx_(ctx) {
  if (auto deadline = ctx.Deadline()) {
    // The time left is measured on the context's clock and then added to the system clock's now,
    // because gRPC is given a system_clock time point here. A deadline already past leaves a
    // negative remainder and so stays in the past.
    auto left = *deadline - context::Clock::now();
    cc_.set_deadline(std::chrono::system_clock::now() +
                     std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
  }
  reg_ = ctx.OnCancel([this] { cc_.TryCancel(); });
}

// The callback captures this, so the registration is dropped while cc_ still exists.
CallContext::~CallContext() { reg_.Reset(); }

Error CallContext::Result(const grpc::Status& status) const {
  if (status.ok()) return {};
  if (Error err = ctx_.Err()) return err;
  // The call's deadline is the context's own: the runtime may notice it a
  // moment before the context's timer does.
  if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED && ctx_.Deadline() &&
      context::Clock::now() + std::chrono::milliseconds(50) >= *ctx_.Deadline()) {
    // With 50 ms of slack, a status that arrives 30 ms before the deadline ends here, while one 80
    // ms before it becomes a StatusError.
    return context::kDeadlineExceeded;
  }
  return StatusError(status);
}

}  // namespace kuvra::pkg::pb
