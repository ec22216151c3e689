// Request time-outs as gRPC client interceptors.
//
// InvokeTimeout bounds every unary call of a connection: a call that has not
// ended `timeout` after it started is cancelled and ends with the status
// DEADLINE_EXCEEDED. InvokeStreamTimeout bounds every operation of every
// stream of a connection: each send, receive and half-close must finish
// within `timeout` of its own start, or the whole stream is cancelled; the
// operation under way and every later one then fail with the runtime's
// CANCELLED status. An operation that finishes in time leaves nothing behind.
// Stream operations are watched exactly when one thread at a time uses the
// stream, as the typed stream clients require.
//
// The watches run on a Watchdog (the process's shared one by default), so a
// watch costs no thread. Factories are immutable and safe for concurrent use.
#pragma once

#include <chrono>

#include <grpcpp/support/client_interceptor.h>

#include "pkg/transport/watchdog.h"

namespace kuvra::pkg::transport {

// The factory of one kind of time-out interceptor; it answers no interceptor
// for calls of the other kind.
enum class CallKind { kUnary, kStream };

template <CallKind Kind>
class TimeoutInterceptors final : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  // timeout must be positive.
  explicit TimeoutInterceptors(std::chrono::nanoseconds timeout, Watchdog* watchdog = &Watchdog::Shared())
      : timeout_(timeout), watchdog_(watchdog) {}

  grpc::experimental::Interceptor* CreateClientInterceptor(grpc::experimental::ClientRpcInfo* info) override;

  std::chrono::nanoseconds Timeout() const { return timeout_; }

 private:
  std::chrono::nanoseconds timeout_;
  Watchdog* watchdog_;
};

// Bounds each unary call.
using InvokeTimeout = TimeoutInterceptors<CallKind::kUnary>;
// Bounds each operation of each stream.
using InvokeStreamTimeout = TimeoutInterceptors<CallKind::kStream>;

template <>
grpc::experimental::Interceptor* InvokeTimeout::CreateClientInterceptor(grpc::experimental::ClientRpcInfo* info);
template <>
grpc::experimental::Interceptor* InvokeStreamTimeout::CreateClientInterceptor(
    grpc::experimental::ClientRpcInfo* info);
extern template class TimeoutInterceptors<CallKind::kUnary>;
extern template class TimeoutInterceptors<CallKind::kStream>;

}  // namespace kuvra::pkg::transport
