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

class InvokeTimeout final : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  // timeout must be positive.
  explicit InvokeTimeout(std::chrono::nanoseconds timeout,
                         Watchdog* watchdog = &Watchdog::Shared())
      : timeout_(timeout), watchdog_(watchdog) {}

  // An interceptor for unary calls; nullptr (no interceptor) for streams.
  grpc::experimental::Interceptor* CreateClientInterceptor(
      grpc::experimental::ClientRpcInfo* info) override;

  std::chrono::nanoseconds Timeout() const { return timeout_; }

 private:
  std::chrono::nanoseconds timeout_;
  Watchdog* watchdog_;
};

class InvokeStreamTimeout final : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  // timeout must be positive.
  explicit InvokeStreamTimeout(std::chrono::nanoseconds timeout,
                               Watchdog* watchdog = &Watchdog::Shared())
      : timeout_(timeout), watchdog_(watchdog) {}

  // An interceptor for streaming calls; nullptr (no interceptor) for unary ones.
  grpc::experimental::Interceptor* CreateClientInterceptor(
      grpc::experimental::ClientRpcInfo* info) override;

  std::chrono::nanoseconds Timeout() const { return timeout_; }

 private:
  std::chrono::nanoseconds timeout_;
  Watchdog* watchdog_;
};

}  // namespace kuvra::pkg::transport
