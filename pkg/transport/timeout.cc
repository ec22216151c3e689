#include "pkg/transport/timeout.h"

#include <atomic>
#include <mutex>

#include <grpcpp/client_context.h>

namespace kuvra::pkg::transport {
namespace {

using grpc::experimental::ClientRpcInfo;
using grpc::experimental::InterceptionHookPoints;
using grpc::experimental::InterceptorBatchMethods;
using Hook = InterceptionHookPoints;

bool NoHooks(InterceptorBatchMethods* m) {
  for (int i = 0; i < static_cast<int>(Hook::NUM_INTERCEPTION_HOOKS); ++i) {
    if (m->QueryInterceptionHookPoint(static_cast<Hook>(i))) return false;
  }
  return true;
}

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
    if (m->QueryInterceptionHookPoint(Hook::PRE_SEND_MESSAGE)) Arm(send_);
    if (m->QueryInterceptionHookPoint(Hook::PRE_RECV_MESSAGE)) Arm(recv_);
    if (m->QueryInterceptionHookPoint(Hook::PRE_SEND_CLOSE)) Arm(close_);
    if (m->QueryInterceptionHookPoint(Hook::POST_SEND_MESSAGE)) Disarm(send_);
    if (m->QueryInterceptionHookPoint(Hook::POST_RECV_MESSAGE)) Disarm(recv_);
    if (m->QueryInterceptionHookPoint(Hook::POST_RECV_STATUS)) {
      Disarm(send_);
      Disarm(recv_);
      Disarm(close_);
    } else if (NoHooks(m)) {
      // A batch without completion hooks finished. On a synchronous stream
      // the only such batch after the stream is open is the half-close.
      Disarm(close_);
    }
    m->Proceed();
  }

 private:
  void Arm(Watchdog::WatchID& slot) {
    Watchdog::WatchID old;
    {
      std::lock_guard g(mu_);
      old = slot;
      slot = 0;
    }
    if (old != 0) watchdog_->Disarm(old);
    auto id = watchdog_->Arm(Watchdog::Clock::now() + timeout_, [this] { ctx_->TryCancel(); });
    std::lock_guard g(mu_);
    slot = id;
  }

  void Disarm(Watchdog::WatchID& slot) {
    Watchdog::WatchID id;
    {
      std::lock_guard g(mu_);
      id = slot;
      slot = 0;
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
};

bool IsUnary(const ClientRpcInfo* info) { return info->type() == ClientRpcInfo::Type::UNARY; }

}  // namespace

grpc::experimental::Interceptor* InvokeTimeout::CreateClientInterceptor(ClientRpcInfo* info) {
  if (!IsUnary(info)) return nullptr;
  return new UnaryTimeoutInterceptor(info, timeout_, watchdog_);
}

grpc::experimental::Interceptor* InvokeStreamTimeout::CreateClientInterceptor(ClientRpcInfo* info) {
  if (IsUnary(info)) return nullptr;
  return new StreamTimeoutInterceptor(info, timeout_, watchdog_);
}

}  // namespace kuvra::pkg::transport
