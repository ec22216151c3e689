// The one seam between the data path and the operating
// system's time and threads, so that tests can stand in for both.
//
// This header holds the clock: the time on the steady clock and timers that
// run a callback once a duration has passed. The real clock runs every
// timer of the process on one timer thread; the fake clock runs them on the
// thread that advances it, so a test of a time-out never sleeps.
//
//   auto timer = clock.AfterFunc(2s, [&] { cancel(); });
//   ...
//   timer.Stop();   // the callback has not run and will not, or has ended
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/context/context.h"

namespace kuvra::platform::env {

using TimePoint = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

struct TimerQueue;

// A pending callback of a clock. Move-only; destroying it stops it.
class Timer {
 public:
  Timer() = default;
  Timer(Timer&& o) noexcept { *this = std::move(o); }
  Timer& operator=(Timer&& o) noexcept;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer() { Stop(); }

  // Makes sure the callback does not run after Stop returns: true when it
  // was still pending (it will never run), false when it has run or is
  // running (Stop then waits for it to end, unless called from within the
  // callback itself). Never fails; a second Stop answers false.
  bool Stop();

 private:
  friend class Clock;
  std::shared_ptr<TimerQueue> queue_;
  uint64_t id_ = 0;
};

// The source of time. Implementations are safe for concurrent use by
// multiple threads.
class Clock {
 public:
  virtual ~Clock() = default;

  // The current time of the steady clock (or of the fake clock).
  virtual TimePoint Now() const = 0;

  // Runs fn once d has passed (at once, on the timer thread, for d <= 0;
  // never, in practice, for Duration::max()).
  // fn runs on a thread shared by every timer of the clock: it must be
  // short and must not block (cancel a context, notify a condition).
  [[nodiscard]] Timer AfterFunc(Duration d, std::function<void()> fn);

  // Blocks until d has passed: true then, false when ctx ended first.
  bool SleepFor(const Context& ctx, Duration d);

  // Waits on cv (lock held on its mutex) until pred() holds, ctx is done or
  // d has passed on this clock. Answers whether pred() holds. The same rule
  // as context::WaitUntil: never end ctx while holding lock's mutex.
  template <typename Pred>
  bool WaitFor(const Context& ctx, std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Duration d,
               Pred pred) {
    if (pred()) return true;
    bool expired = false;
    std::mutex* mu = lock.mutex();
    Timer t = AfterFunc(d, [&expired, mu, &cv] {
      {
        std::lock_guard g(*mu);
        expired = true;
      }
      cv.notify_all();
    });
    // The answer is pred() alone; the caller asks ctx why it ended.
    (void)context::WaitUntil(ctx, cv, lock, [&] { return expired || pred(); });
    lock.unlock();
    t.Stop();
    lock.lock();
    return pred();
  }

 protected:
  explicit Clock(std::shared_ptr<TimerQueue> queue) : queue_(std::move(queue)) {}
  const std::shared_ptr<TimerQueue>& Queue() const { return queue_; }

 private:
  std::shared_ptr<TimerQueue> queue_;
};

// The process's steady clock; its timer thread starts with the first timer.
// Never destroyed.
Clock& RealClock();

// A clock that moves only when a test advances it. Timers due at or before
// the new time run, in time order, on the advancing thread.
class FakeClock final : public Clock {
 public:
  // Starts at a fixed arbitrary time point.
  FakeClock();
  ~FakeClock() override;

  TimePoint Now() const override;
  // Moves the time forward by d and runs the timers now due.
  void Advance(Duration d);
  // The number of timers pending.
  int Pending() const;
  // Waits (in real time, at most limit) until at least n timers are
  // pending: a test's way to know that the code under test has armed its
  // time-outs before it advances. Answers whether they are.
  bool AwaitPending(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
};

}  // namespace kuvra::platform::env

namespace kuvra {
namespace env = platform::env;
}  // namespace kuvra
