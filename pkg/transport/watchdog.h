// A watchdog: runs a callback when a deadline passes unless it was disarmed
// first. One background thread serves every armed watch of the process, so
// arming a watch per stream operation costs a heap insertion, not a thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace kuvra::pkg::transport {

class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;
  using WatchID = uint64_t;

  Watchdog();
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // The process's shared watchdog (never destroyed).
  static Watchdog& Shared();

  // Runs fire once at deadline, in the watchdog's thread, unless Disarm is
  // called first. fire must be quick and must not call Disarm of its own
  // watch. Answers the watch's ID (never 0).
  WatchID Arm(Clock::time_point deadline, std::function<void()> fire);

  // Cancels the watch. When its callback is running in another thread, waits
  // for it to return; after Disarm returns the callback is not running and
  // will not run. Answers true when the watch was still pending (it had not
  // fired). Disarming an unknown or finished watch answers false.
  bool Disarm(WatchID id);

 private:
  void Run(std::stop_token stop);

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::condition_variable done_cv_;
  std::multimap<Clock::time_point, WatchID> by_deadline_;
  std::map<WatchID, std::pair<Clock::time_point, std::function<void()>>> watches_;
  WatchID next_id_ = 1;
  WatchID running_ = 0;
  uint64_t generation_ = 0;  // bumped when a deadline before wake_at_ arrives
  Clock::time_point wake_at_ = Clock::time_point::max();  // the thread sleeps until then
  std::jthread thread_;
};

}  // namespace kuvra::pkg::transport
