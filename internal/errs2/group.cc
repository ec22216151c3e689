/*
 * Starts a thread for each function and gathers the errors under one mutex. Go stores the thread,
 * and the task appends its own error when it ends. Wait takes the stored threads, joins them and
 * looks again, until none is stored or still being joined.
 */
#include "internal/errs2/group.h"

#include <exception>
#include <system_error>
#include <utility>

namespace kuvra::internal::errs2 {

Group::~Group() { Wait(); }

void Group::Go(std::function<Error()> fn) {
  std::lock_guard g(mu_);
  try {
    tasks_.emplace_back([this, fn = std::move(fn)] {
    Error err;
    try {
      err = fn();
    } catch (const std::exception& e) {
      err = platform::errs::Errorf("task failed with an exception: {}", e.what());
    } catch (...) {
      err = Error::New("task failed with an exception");
    }
      if (err) {
        std::lock_guard g(mu_);
        errors_.push_back(std::move(err));
      }
    });
  } catch (const std::system_error& e) {
    errors_.push_back(platform::errs::Errorf("cannot start task: {}", e.what()));
  }
}

std::vector<Error> Group::Wait() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!tasks_.empty()) {
      std::vector<std::jthread> running;
      running.swap(tasks_);
      joining_++;
      // A finishing task needs mu_ to append its error or to call Go, so joining with the lock
      // held would deadlock.
      lock.unlock();
      for (auto& t : running) t.join();
      lock.lock();
      joining_--;
      joined_.notify_all();
      continue;
    }
    // Another Wait may still be joining tasks it took: they count too.
    if (joining_ == 0) return errors_;
    joined_.wait(lock);
  }
}

}  // namespace kuvra::internal::errs2
