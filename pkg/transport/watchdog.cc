#include "pkg/transport/watchdog.h"

#include <utility>

namespace kuvra::pkg::transport {

Watchdog::Watchdog() : thread_([this](std::stop_token st) { Run(st); }) {}

Watchdog::~Watchdog() {
  thread_.request_stop();
  {
    // Run holds the mutex from its stop check until it waits, so after this it is either waiting
    // or sees the stop.
    std::lock_guard g(mu_);
  }
  cv_.notify_all();
}

Watchdog& Watchdog::Shared() {
  static Watchdog* shared = new Watchdog();
  return *shared;
}

Watchdog::WatchID Watchdog::Arm(Clock::time_point deadline, std::function<void()> fire) {
  std::lock_guard g(mu_);
  WatchID id = next_id_++;
  watches_.emplace(id, std::make_pair(deadline, std::move(fire)));
  by_deadline_.emplace(deadline, id);
  // Only a deadline before the one the thread sleeps until wakes it: the
  // watches of busy streams are armed and disarmed per message, nearly all
  // behind the earliest.
  if (deadline < wake_at_) {
    wake_at_ = deadline;
    ++generation_;
    cv_.notify_all();
  }
  return id;
}

bool Watchdog::Disarm(WatchID id) {
  std::unique_lock lock(mu_);
  auto it = watches_.find(id);
  if (it != watches_.end()) {
    auto range = by_deadline_.equal_range(it->second.first);
    for (auto d = range.first; d != range.second; ++d) {
      if (d->second == id) {
        by_deadline_.erase(d);
        break;
      }
    }
    watches_.erase(it);
    return true;
  }
  // The callback's own thread must not wait here, since running_ is cleared only after the
  // callback returns.
  if (running_ == id && std::this_thread::get_id() != thread_.get_id()) {
    done_cv_.wait(lock, [&] { return running_ != id; });
  }
  return false;
}

void Watchdog::Run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (by_deadline_.empty()) {
      wake_at_ = Clock::time_point::max();
      cv_.wait(lock, stop, [&] { return !by_deadline_.empty(); });
      continue;
    }
    auto first = by_deadline_.begin();
    // A copy: the entry may be removed while the wait releases the lock.
    // A watch disarmed during the wait wakes it for nothing at most once.
    const Clock::time_point deadline = first->first;
    if (Clock::now() < deadline) {
      wake_at_ = deadline;
      uint64_t gen = generation_;
      cv_.wait_until(lock, stop, deadline, [&] { return generation_ != gen; });
      continue;
    }
    wake_at_ = Clock::time_point{};  // firing: awake
    WatchID id = first->second;
    by_deadline_.erase(first);
    auto it = watches_.find(id);
    std::function<void()> fire = std::move(it->second.second);
    watches_.erase(it);
    running_ = id;
    lock.unlock();
    fire();
    lock.lock();
    running_ = 0;
    done_cv_.notify_all();
  }
}

}  // namespace kuvra::pkg::transport
