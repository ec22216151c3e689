/*
 * Implements cancellation as a tree of State nodes in which a child owns its parent, while the
 * parent reaches the child through a callback holding a weak pointer. Cancel marks a node done,
 * wakes its waiters and runs its callbacks; for a child scope that callback is the child's own
 * Cancel, so cancellation travels down the tree in the cancelling thread. Value nodes rely on the
 * nearest cancellable ancestor. Deadlines go through one timer thread that calls the same Cancel.
 */
#include "platform/context/context.h"

#include <atomic>
#include <map>
#include <queue>
#include <thread>
#include <vector>

namespace kuvra::platform::context {

const errs::Error kCanceled = errs::Error::Sentinel("context canceled");
const errs::Error kDeadlineExceeded = errs::Error::Sentinel("context deadline exceeded");

struct Context::State {
  std::shared_ptr<State> parent;
  bool cancellable = false;
  std::optional<Clock::time_point> deadline;
  const void* key = nullptr;
  std::any value;

  std::atomic<bool> done{false};
  std::mutex mu;
  std::condition_variable cv;
  errs::Error err;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  // Callbacks taken for running by Cancel, not yet finished.
  std::map<uint64_t, std::thread::id> firing;
  CancelRegistration parent_reg;

  // The nearest cancellable scope at or above this one.
  State* Scope() {
    State* s = this;
    while (s && !s->cancellable) s = s->parent.get();
    return s;
  }

  // The first call wins; later ones return without touching the error. Callbacks are moved out
  // under mu and run after it is released, as they may lock other nodes or call back into this
  // one.
  void Cancel(const errs::Error& e) {
    std::vector<std::pair<uint64_t, std::function<void()>>> run;
    {
      std::lock_guard g(mu);
      if (done.load(std::memory_order_relaxed)) return;
      err = e;
      done.store(true, std::memory_order_release);
      for (auto& [id, fn] : callbacks) {
        // The callbacks taken are all listed as firing before the first one runs, so a Reset from
        // another thread also waits for those still queued.
        firing[id] = std::this_thread::get_id();
        run.emplace_back(id, std::move(fn));
      }
      callbacks.clear();
      cv.notify_all();
    }
    for (auto& [id, fn] : run) {
      fn();
      std::lock_guard g(mu);
      firing.erase(id);
      cv.notify_all();
    }
    // The parent no longer needs to tell us.
    parent_reg.TryReset();
  }
};

struct CancelRegistration::Impl {
  static Context::State* Get(const std::shared_ptr<void>& p) {
    return static_cast<Context::State*>(p.get());
  }
};

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

bool CancelRegistration::TryReset() {
  if (!state_) return true;
  auto* s = Impl::Get(state_);
  std::lock_guard g(s->mu);
  // False only when another thread has taken the callback and not finished it. A callback may
  // release its own registration: the thread ids match and the call succeeds.
  if (s->callbacks.erase(id_) == 0 && s->firing.count(id_) &&
      s->firing[id_] != std::this_thread::get_id()) {
    return false;
  }
  state_.reset();
  return true;
}

void CancelRegistration::Reset() {
  if (!state_) return;
  auto* s = Impl::Get(state_);
  {
    std::unique_lock lock(s->mu);
    if (s->callbacks.erase(id_) == 0) {
      // Waiting for a callback from inside it would never end, so the thread that runs it is let
      // through. Cancel notifies cv after each callback it finishes.
      s->cv.wait(lock, [&] {
        auto it = s->firing.find(id_);
        return it == s->firing.end() || it->second == std::this_thread::get_id();
      });
    }
  }
  // The lock is released first, as this may drop the last reference to the State that holds the
  // mutex.
  state_.reset();
}

namespace {

// Cancels contexts whose deadline passed. One thread for the process,
// started on first use and joined at exit.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer t;
    return t;
  }

  void Add(Clock::time_point at, std::weak_ptr<Context::State> s) {
    std::lock_guard g(mu_);
    q_.push({at, std::move(s)});
    cv_.notify_all();
  }

  ~DeadlineTimer() {
    {
      std::lock_guard g(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    thread_.join();
  }

 private:
  struct Entry {
    Clock::time_point at;
    std::weak_ptr<Context::State> s;
    bool operator>(const Entry& o) const { return at > o.at; }
  };

  DeadlineTimer() : thread_([this] { Run(); }) {}

  void Run() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (q_.empty()) {
        cv_.wait(lock);
        continue;
      }
      // Copied, since Add may change the queue while wait_until has the lock released. After a
      // wake-up the loop looks at the top again, as an earlier deadline may have arrived.
      auto at = q_.top().at;
      if (Clock::now() < at) {
        cv_.wait_until(lock, at);
        continue;
      }
      auto s = q_.top().s.lock();
      q_.pop();
      if (s) {
        // Cancel runs callbacks that may create contexts and so enter Add, which needs mu_. The
        // reference is also dropped before relocking: it may be the last one, and destroying a
        // State can wait for a callback.
        lock.unlock();
        s->Cancel(kDeadlineExceeded);
        s.reset();
        lock.lock();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> q_;
  // Declared last so that the mutex, condition variable, flag and queue exist before the thread
  // starts in Run.
  std::thread thread_;
};

}  // namespace

Context::Context() = default;

bool Context::Done() const {
  if (!s_) return false;
  State* sc = s_->Scope();
  return sc && sc->done.load(std::memory_order_acquire);
}

errs::Error Context::Err() const {
  if (!s_) return {};
  State* sc = s_->Scope();
  if (!sc) return {};
  std::lock_guard g(sc->mu);
  return sc->err;
}

std::optional<Clock::time_point> Context::Deadline() const {
  // The nearest deadline is the earliest one, because WithDeadline stores one only when it is
  // earlier than the parent's.
  for (State* s = s_.get(); s; s = s->parent.get())
    if (s->deadline) return s->deadline;
  return std::nullopt;
}

// The pointer refers into a State node, so it is valid only while a handle on that context or a
// descendant remains.
const std::any* Context::Value(const void* key) const {
  for (State* s = s_.get(); s; s = s->parent.get())
    if (s->key == key && key != nullptr) return &s->value;
  return nullptr;
}

void Context::Wait() const {
  State* sc = s_ ? s_->Scope() : nullptr;
  if (!sc) {
    // Never cancelled: wait forever.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock l(m);
    cv.wait(l, [] { return false; });
    return;
  }
  std::unique_lock lock(sc->mu);
  sc->cv.wait(lock, [&] { return sc->done.load(); });
}

bool Context::WaitFor(Clock::duration d) const {
  State* sc = s_ ? s_->Scope() : nullptr;
  if (!sc) {
    std::this_thread::sleep_for(d);
    return false;
  }
  std::unique_lock lock(sc->mu);
  return sc->cv.wait_for(lock, d, [&] { return sc->done.load(); });
}

CancelRegistration Context::OnCancel(std::function<void()> fn) const {
  CancelRegistration reg;
  std::shared_ptr<State> holder = s_;
  while (holder && !holder->cancellable) holder = holder->parent;
  if (!holder) return reg;  // never cancelled
  {
    std::lock_guard g(holder->mu);
    // Cancel sets done under the same mutex, so fn either gets into the map before Cancel takes
    // the callbacks, or done is seen here and fn runs below, outside the lock.
    if (!holder->done.load()) {
      uint64_t id = holder->next_id++;
      holder->callbacks.emplace(id, std::move(fn));
      reg.state_ = holder;
      reg.id_ = id;
      return reg;
    }
  }
  fn();
  return reg;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent.s_;
  s->cancellable = true;
  std::weak_ptr<Context::State> weak = s;
  // The parent runs this from its own Cancel, so it is alive and its error
  // is set; holding only a raw pointer avoids a parent -> child -> parent cycle.
  Context::State* scope = parent.s_ ? parent.s_->Scope() : nullptr;
  if (scope) {
    // OnCancel calls this at once when the parent is already done, so the child starts out
    // cancelled with the parent's error.
    s->parent_reg = parent.OnCancel([weak, scope] {
      if (auto child = weak.lock()) child->Cancel(scope->err);
    });
  }
  CancelFunc cancel = [weak] {
    if (auto child = weak.lock()) child->Cancel(kCanceled);
  };
  return {Context(s), cancel};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto parent_deadline = parent.Deadline();
  auto [ctx, cancel] = WithCancel(parent);
  // The parent ends first or at the same time, and its cancellation reaches the child, so no timer
  // entry is needed. A child asking for 1h under a parent with 5ms left keeps the parent's
  // deadline.
  if (parent_deadline && *parent_deadline <= deadline) return {ctx, cancel};
  ctx.s_->deadline = deadline;
  // A deadline already passed, as from a negative timeout, cancels before the handle is returned,
  // without the timer thread.
  if (Clock::now() >= deadline) {
    ctx.s_->Cancel(kDeadlineExceeded);
  } else {
    DeadlineTimer::Get().Add(deadline, ctx.s_);
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context WithValue(const Context& parent, const void* key, std::any value) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent.s_;
  s->key = key;
  s->value = std::move(value);
  return Context(s);
}

}  // namespace kuvra::platform::context
