#include "pkg/transport/timeout.h"

#include <atomic>
#include <mutex>
#include <utility>

#include <grpcpp/client_context.h>

namespace kuvra::pkg::transport {
namespace {

using grpc::experimental::ClientRpcInfo;
using grpc::experimental::InterceptionHookPoints;
using grpc::experimental::InterceptorBatchMethods;
using Hook = InterceptionHookPoints;

// Cancels the call once its deadline passes; reports the cancellation as a
// deadline status.
class UnaryTimeoutInterceptor final : public grpc::experimental::Interceptor {
 public:
  UnaryTimeoutInterceptor(ClientRpcInfo* info, std::chrono::nanoseconds timeout, Watchdog* wd)
      : ctx_(info->client_context()), timeout_(timeout), watchdog_(wd) {}
  ~UnaryTimeoutInterceptor() override { Disarm(); }

  void Intercept(InterceptorBatchMethods* m) override {
    if (m->QueryInterceptionHookPoint(Hook::PRE_SEND_INITIAL_METADATA)) {
      std::lock_guard g(mu_);
      if (watch_ == 0) {
        watch_ = watchdog_->Arm(Watchdog::Clock::now() + timeout_, [this] {
          fired_.store(true);
          ctx_->TryCancel();
        });
      }
    }
    if (m->QueryInterceptionHookPoint(Hook::POST_RECV_STATUS)) {
      Disarm();
      grpc::Status* status = m->GetRecvStatus();
      if (fired_.load() && status != nullptr && status->error_code() == grpc::StatusCode::CANCELLED) {
        *status = grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded");
      }
    }
    m->Proceed();
  }

 private:
  void Disarm() {
    Watchdog::WatchID id;
    {
      std::lock_guard g(mu_);
      id = watch_;
    }
    if (id != 0) watchdog_->Disarm(id);
  }

  grpc::ClientContext* ctx_;
  std::chrono::nanoseconds timeout_;
  Watchdog* watchdog_;
  std::mutex mu_;
  Watchdog::WatchID watch_ = 0;  // stays set after disarming: one watch per call
  std::atomic<bool> fired_{false};
};

// Watches each send, receive and half-close of one stream; an overrun
// cancels the stream.
//
// The runtime reports a send by its start (PRE_SEND_MESSAGE) and end
// (POST_SEND_MESSAGE), but the start of a receive, the end of a half-close
// and the end of the initial-metadata send only as batches without hook
// points. On a synchronous stream used by one thread at a time (the contract
// of the typed stream clients) these come in a fixed order, which is read as:
// after the initial metadata alone, its completion; after a half-close
// alone, its completion; otherwise the start of a receive (a read, or the
// final status), which ends with POST_RECV_MESSAGE or POST_RECV_STATUS.
class StreamTimeoutInterceptor final : public grpc::experimental::Interceptor {
 public:
  StreamTimeoutInterceptor(ClientRpcInfo* info, std::chrono::nanoseconds timeout, Watchdog* wd)
      : ctx_(info->client_context()), timeout_(timeout), watchdog_(wd) {}
  ~StreamTimeoutInterceptor() override {
    Disarm(send_);
    Disarm(recv_);
    Disarm(close_);
  }

  void Intercept(InterceptorBatchMethods* m) override {
    auto has = [m](Hook h) { return m->QueryInterceptionHookPoint(h); };
    int hooks = 0;
    for (int i = 0; i < static_cast<int>(Hook::NUM_INTERCEPTION_HOOKS); ++i) {
      if (has(static_cast<Hook>(i))) ++hooks;
    }
    if (hooks == 0) {
      bool init, close;
      {
        std::lock_guard g(mu_);
        init = std::exchange(init_pending_, false);
        close = !init && std::exchange(close_pending_, false);
      }
      if (close) {
        Disarm(close_);
      } else if (!init) {
        Arm(recv_);
      }
    } else {
      if (has(Hook::PRE_SEND_INITIAL_METADATA) && hooks == 1) {
        std::lock_guard g(mu_);
        init_pending_ = true;
      }
      if (has(Hook::PRE_SEND_MESSAGE)) Arm(send_);
      if (has(Hook::PRE_SEND_CLOSE) && hooks == 1) {
        Arm(close_);
        std::lock_guard g(mu_);
        close_pending_ = true;
      }
      if (has(Hook::POST_SEND_MESSAGE)) Disarm(send_);
      if (has(Hook::POST_RECV_MESSAGE)) Disarm(recv_);
      if (has(Hook::POST_RECV_STATUS)) {
        Disarm(send_);
        Disarm(recv_);
        Disarm(close_);
      }
    }
    m->Proceed();
  }

 private:
  void Arm(Watchdog::WatchID& slot) {
    Disarm(slot);
    auto id = watchdog_->Arm(Watchdog::Clock::now() + timeout_, [this] { ctx_->TryCancel(); });
    std::lock_guard g(mu_);
    slot = id;
  }

  void Disarm(Watchdog::WatchID& slot) {
    Watchdog::WatchID id;
    {
      std::lock_guard g(mu_);
      id = std::exchange(slot, 0);
    }
    if (id != 0) watchdog_->Disarm(id);
  }

  grpc::ClientContext* ctx_;
  std::chrono::nanoseconds timeout_;
  Watchdog* watchdog_;
  std::mutex mu_;
  Watchdog::WatchID send_ = 0;
  Watchdog::WatchID recv_ = 0;
  Watchdog::WatchID close_ = 0;
  bool init_pending_ = false;
  bool close_pending_ = false;
};

bool IsUnary(const ClientRpcInfo* info) { return info->type() == ClientRpcInfo::Type::UNARY; }

}  // namespace

template <>
grpc::experimental::Interceptor* InvokeTimeout::CreateClientInterceptor(ClientRpcInfo* info) {
  if (!IsUnary(info)) return nullptr;
  return new UnaryTimeoutInterceptor(info, timeout_, watchdog_);
}

template <>
grpc::experimental::Interceptor* InvokeStreamTimeout::CreateClientInterceptor(ClientRpcInfo* info) {
  if (IsUnary(info)) return nullptr;
  return new StreamTimeoutInterceptor(info, timeout_, watchdog_);
}

template class TimeoutInterceptors<CallKind::kUnary>;
template class TimeoutInterceptors<CallKind::kStream>;

}  // namespace kuvra::pkg::transport
