// Task primitives: a bounded FIFO queue that tasks hand results through, a
// wait group and a one-shot result slot. All are safe for concurrent use.
//
//   task::Queue<Error> done(1);
//   std::jthread t([&] { done.Send(Work()); });
//   auto err = done.Recv(ctx);   // nullopt when ctx ended or the queue closed
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/context/context.h"

namespace kuvra::platform::task {

// A FIFO of at most capacity items (capacity 0 is treated as 1). Send blocks
// while full; Recv blocks while empty. After Close, Send fails and Recv
// drains what is left, then answers nullopt.
template <typename T>
class Queue {
 public:
  explicit Queue(size_t capacity) : cap_(capacity ? capacity : 1) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Answers false when the queue is closed or ctx ends first.
  bool Send(T v, const context::Context& ctx = {}) {
    std::unique_lock lock(mu_);
    auto err = context::WaitUntil(ctx, cv_, lock, [&] { return closed_ || q_.size() < cap_; });
    if (err || closed_) return false;
    q_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }

  // Answers false at once when the queue is full or closed.
  bool TrySend(T v) {
    std::lock_guard g(mu_);
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }

  // The next item; nullopt when the queue is closed and empty or ctx ends.
  std::optional<T> Recv(const context::Context& ctx = {}) {
    std::unique_lock lock(mu_);
    auto err = context::WaitUntil(ctx, cv_, lock, [&] { return closed_ || !q_.empty(); });
    if (q_.empty()) return std::nullopt;
    (void)err;
    T v = std::move(q_.front());
    q_.pop_front();
    cv_.notify_all();
    return v;
  }

  std::optional<T> TryRecv() {
    std::lock_guard g(mu_);
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    cv_.notify_all();
    return v;
  }

  void Close() {
    std::lock_guard g(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  size_t size() const {
    std::lock_guard g(mu_);
    return q_.size();
  }

 private:
  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
  bool closed_ = false;
};

// Counts running tasks; Wait blocks until the count is zero.
class WaitGroup {
 public:
  void Add(int n = 1) {
    std::lock_guard g(mu_);
    count_ += n;
    if (count_ <= 0) cv_.notify_all();
  }
  void Done() { Add(-1); }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  long count_ = 0;
};

// A slot set at most once; readers wait for it.
template <typename T>
class OneShot {
 public:
  // Answers false when already set.
  bool Set(T v) {
    std::lock_guard g(mu_);
    if (v_) return false;
    v_.emplace(std::move(v));
    cv_.notify_all();
    return true;
  }
  // Waits for the value; nullopt when ctx ends first.
  std::optional<T> Get(const context::Context& ctx = {}) {
    std::unique_lock lock(mu_);
    (void)context::WaitUntil(ctx, cv_, lock, [&] { return v_.has_value(); });  // ctx's end shows as nullopt
    return v_;
  }
  bool IsSet() const {
    std::lock_guard g(mu_);
    return v_.has_value();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> v_;
};

}  // namespace kuvra::platform::task

namespace kuvra {
namespace task = platform::task;
}  // namespace kuvra
