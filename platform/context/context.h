// Contexts: a tree of cancellation scopes with deadlines and values.
//
// Cancelling a context cancels all of its descendants, runs the callbacks
// registered on them (OnCancel) and wakes every wait on them. The error of a
// cancelled context is Canceled ("context canceled") or DeadlineExceeded
// ("context deadline exceeded"), compared with Is.
//
// A Context is a cheap handle (a shared pointer); copies refer to the same
// scope. All operations are safe for concurrent use by multiple threads.
//
//   auto [ctx, cancel] = context::WithTimeout(parent, 20s);
//   auto reg = ctx.OnCancel([&] { call.TryCancel(); });
//   ...
//   cancel();
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/errs/result.h"

namespace kuvra::platform::context {

extern const errs::Error kCanceled;
extern const errs::Error kDeadlineExceeded;

using Clock = std::chrono::steady_clock;
using CancelFunc = std::function<void()>;

class Context;

// Deregisters an OnCancel callback when destroyed (or on Reset). After Reset
// returns, the callback is not running and will not run. Move-only.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&& o) noexcept { *this = std::move(o); }
  CancelRegistration& operator=(CancelRegistration&& o) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration() { Reset(); }
  void Reset();
  // Deregisters without waiting: false when the callback has already been
  // taken for running (the registration then stays until Reset).
  bool TryReset();

 private:
  friend class Context;
  struct Impl;
  std::shared_ptr<void> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // The background context: never cancelled, no deadline, no values.
  Context();
  static Context Background() { return Context(); }

  // Whether the context has been cancelled (or its deadline passed).
  bool Done() const;
  // Canceled or DeadlineExceeded once done; the empty error before.
  errs::Error Err() const;
  // The earliest deadline on the way to the root, if any.
  std::optional<Clock::time_point> Deadline() const;
  // The value stored under key by the nearest WithValue, or an empty any.
  const std::any* Value(const void* key) const;

  // Blocks until the context is done.
  void Wait() const;
  // Blocks until the context is done or d passes; true when done.
  bool WaitFor(Clock::duration d) const;

  // Runs fn once when the context is cancelled: at once in this thread when it
  // already is, else in the thread that cancels. fn must not block for long
  // and must not cancel this context's ancestors while holding locks that
  // other waiters take. Keep the registration alive while fn may run.
  [[nodiscard]] CancelRegistration OnCancel(std::function<void()> fn) const;

  struct State;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                                     Clock::time_point deadline);
  friend Context WithValue(const Context& parent, const void* key, std::any value);
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// A child that is cancelled by cancel() or when the parent is.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that is also cancelled with DeadlineExceeded at deadline.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);
// A child that carries value under key (compared by address).
Context WithValue(const Context& parent, const void* key, std::any value);

// Waits on cv (with lock held on its mutex) until pred() holds or ctx is
// done. Answers the empty error when pred() holds, else ctx.Err(). The
// cancellation callback takes lock's mutex before notifying, so no wake-up is
// lost; never cancel ctx while holding that mutex.
template <typename Pred>
errs::Error WaitUntil(const Context& ctx, std::condition_variable& cv,
                      std::unique_lock<std::mutex>& lock, Pred pred) {
  if (pred()) return {};
  std::mutex* mu = lock.mutex();
  lock.unlock();
  auto reg = ctx.OnCancel([mu, &cv] {
    { std::lock_guard g(*mu); }
    cv.notify_all();
  });
  lock.lock();
  while (!pred() && !ctx.Done()) cv.wait(lock);
  if (!reg.TryReset()) {
    // The callback is running and needs the mutex: let it finish.
    lock.unlock();
    reg.Reset();
    lock.lock();
  }
  if (pred()) return {};
  return ctx.Err();
}

}  // namespace kuvra::platform::context

namespace kuvra {
namespace context = platform::context;
using platform::context::Context;
}  // namespace kuvra
