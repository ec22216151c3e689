#include "platform/env/taskpool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace kuvra::platform::env {

namespace {
// The pool whose thread this is, if any.
thread_local const void* current_pool = nullptr;
}  // namespace

struct TaskPool::State {
  std::mutex mu;
  std::condition_variable work;  // a task was queued, or stopping
  std::condition_variable gone;  // a thread ended
  std::deque<std::function<void()>> tasks;
  Duration idle_timeout{0};
  int running = 0;  // tasks taken (queued or running)
  int threads = 0;
  int idle = 0;
  bool stopping = false;

  void Serve() {
    current_pool = this;
    std::unique_lock lock(mu);
    for (;;) {
      auto ready = [&] { return stopping || !tasks.empty(); };
      idle++;
      bool got = true;
      if (idle_timeout > Duration::zero()) {
        got = work.wait_for(lock, idle_timeout, ready);
      } else {
        work.wait(lock, ready);
      }
      idle--;
      if (!got || tasks.empty()) break;  // idle too long, or stopping with nothing left
      std::function<void()> fn = std::move(tasks.front());
      tasks.pop_front();
      lock.unlock();
      fn();
      fn = nullptr;  // the task's captures end before the next wait
      lock.lock();
      running--;
    }
    threads--;
    lock.unlock();
    gone.notify_all();
  }
};

TaskPool::TaskPool(int max_tasks, Duration idle_timeout)
    : max_tasks_(std::max(1, max_tasks)), s_(std::make_shared<State>()) {
  s_->idle_timeout = idle_timeout;
}

TaskPool::~TaskPool() {
  // A task may drop the last owner of its own pool: its thread then ends
  // after it, on the state it shares.
  const int self = current_pool == s_.get() ? 1 : 0;
  std::unique_lock lock(s_->mu);
  s_->stopping = true;
  s_->work.notify_all();
  s_->gone.wait(lock, [&] { return s_->threads <= self; });
}

errs::Error TaskPool::Spawn(std::function<void()> fn) {
  std::unique_lock lock(s_->mu);
  if (s_->running >= max_tasks_) {
    return ErrResources.Newf("{} long tasks are running, the most this process takes", s_->running);
  }
  // An idle thread takes the task, unless every idle one is spoken for by
  // tasks already queued.
  const bool need_thread = s_->idle <= static_cast<int>(s_->tasks.size());
  if (need_thread) {
    try {
      std::thread([s = s_] { s->Serve(); }).detach();
    } catch (const std::system_error& e) {
      return ErrResources.Newf("cannot start a thread for a long task: {}", e.what());
    }
    s_->threads++;
  }
  s_->running++;
  s_->tasks.push_back(std::move(fn));
  lock.unlock();
  s_->work.notify_one();
  return {};
}

int TaskPool::Running() const {
  std::lock_guard lock(s_->mu);
  return s_->running;
}

int TaskPool::Threads() const {
  std::lock_guard lock(s_->mu);
  return s_->threads;
}

}  // namespace kuvra::platform::env
