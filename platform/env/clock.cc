#include "platform/env/clock.h"

#include <map>
#include <thread>
#include <utility>

namespace kuvra::platform::env {

// The timers of one clock, by due time. The real clock serves it from a
// thread of its own; a fake clock from Advance.
struct TimerQueue {
  std::mutex mu;
  std::condition_variable cv;  // timer added or removed; callback ended
  // The serving thread's own condition, notified only by a timer due before
  // wake_at: arming and stopping the many timers of a busy process (one per
  // timed wait) must not wake the thread each time.
  std::condition_variable serve_cv;
  TimePoint wake_at = TimePoint::max();  // the serving thread sleeps until then
  std::map<std::pair<TimePoint, uint64_t>, std::function<void()>> due;
  std::map<uint64_t, TimePoint> when;
  uint64_t next_id = 1;
  uint64_t running = 0;  // id of the callback running, 0 for none
  std::thread::id runner;
  TimePoint now{};  // fake clocks only

  // Runs every timer due at or before t. REQUIRES: lock held on mu.
  void RunDue(std::unique_lock<std::mutex>& lock, TimePoint t) {
    while (!due.empty() && due.begin()->first.first <= t) {
      auto it = due.begin();
      const uint64_t id = it->first.second;
      std::function<void()> fn = std::move(it->second);
      due.erase(it);
      when.erase(id);
      running = id;
      runner = std::this_thread::get_id();
      lock.unlock();
      fn();
      lock.lock();
      running = 0;
      cv.notify_all();
    }
  }

  [[noreturn]] void Serve() {
    std::unique_lock lock(mu);
    for (;;) {
      if (due.empty()) {
        wake_at = TimePoint::max();
        serve_cv.wait(lock);
        continue;
      }
      // A timer stopped after this wait began wakes it for nothing at most
      // once; a timer added behind it never does.
      const TimePoint next = due.begin()->first.first;
      if (std::chrono::steady_clock::now() < next) {
        wake_at = next;
        serve_cv.wait_until(lock, next);
        continue;
      }
      wake_at = TimePoint{};  // running callbacks: awake
      RunDue(lock, std::chrono::steady_clock::now());
    }
  }
};

Timer& Timer::operator=(Timer&& o) noexcept {
  if (this != &o) {
    Stop();
    queue_ = std::move(o.queue_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

bool Timer::Stop() {
  if (!queue_ || id_ == 0) return false;
  TimerQueue& q = *queue_;
  const uint64_t id = std::exchange(id_, 0);
  std::unique_lock lock(q.mu);
  if (auto it = q.when.find(id); it != q.when.end()) {
    q.due.erase({it->second, id});
    q.when.erase(it);
    q.cv.notify_all();
    return true;
  }
  if (q.running == id && q.runner != std::this_thread::get_id()) {
    q.cv.wait(lock, [&] { return q.running != id; });
  }
  return false;
}

Timer Clock::AfterFunc(Duration d, std::function<void()> fn) {
  // A duration past the clock's end (Duration::max() for "never") waits
  // until the end instead of wrapping around into the past.
  const TimePoint now = Now();
  const TimePoint at = d > TimePoint::max() - now ? TimePoint::max() : now + d;
  TimerQueue& q = *queue_;
  Timer t;
  t.queue_ = queue_;
  std::lock_guard g(q.mu);
  t.id_ = q.next_id++;
  q.due.emplace(std::make_pair(at, t.id_), std::move(fn));
  q.when.emplace(t.id_, at);
  if (at < q.wake_at) {
    q.wake_at = at;  // one notification until the thread sleeps again
    q.serve_cv.notify_one();
  }
  q.cv.notify_all();
  return t;
}

bool Clock::SleepFor(const Context& ctx, Duration d) {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock lock(mu);
  WaitFor(ctx, cv, lock, d, [] { return false; });
  return !ctx.Done();
}

namespace {

class SteadyClock final : public Clock {
 public:
  SteadyClock() : Clock(std::make_shared<TimerQueue>()) {
    // One thread for every timer of the process, for the process's life.
    std::thread([q = Queue()] { q->Serve(); }).detach();
  }
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

Clock& RealClock() {
  static SteadyClock* clock = new SteadyClock();  // never destroyed: timers may run at exit
  return *clock;
}

FakeClock::FakeClock() : Clock(std::make_shared<TimerQueue>()) { Queue()->now = TimePoint(std::chrono::hours(1000)); }

FakeClock::~FakeClock() = default;

TimePoint FakeClock::Now() const {
  std::lock_guard g(Queue()->mu);
  return Queue()->now;
}

void FakeClock::Advance(Duration d) {
  TimerQueue& q = *Queue();
  std::unique_lock lock(q.mu);
  q.now += d;
  q.RunDue(lock, q.now);
}

int FakeClock::Pending() const {
  std::lock_guard g(Queue()->mu);
  return static_cast<int>(Queue()->due.size());
}

bool FakeClock::AwaitPending(int n, std::chrono::milliseconds limit) const {
  TimerQueue& q = *Queue();
  std::unique_lock lock(q.mu);
  return q.cv.wait_for(lock, limit, [&] { return static_cast<int>(q.due.size()) >= n; });
}

}  // namespace kuvra::platform::env
