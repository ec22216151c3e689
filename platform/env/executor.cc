#include "platform/env/executor.h"

#include <algorithm>
#include <system_error>

namespace kuvra::platform::env {

struct Executor::Pool {
  std::mutex mu;
  std::condition_variable work;   // a task was queued, or stopping
  std::condition_variable room;   // a reservation was given back
  std::deque<std::function<void()>> tasks;
  std::vector<std::thread> threads;
  int reserved = 0;
  bool stopping = false;

  void Serve() {
    std::unique_lock lock(mu);
    for (;;) {
      work.wait(lock, [&] { return stopping || !tasks.empty(); });
      if (tasks.empty()) return;
      std::function<void()> fn = std::move(tasks.front());
      tasks.pop_front();
      lock.unlock();
      fn();
      fn = nullptr;  // the task's captures end before the next wait
      lock.lock();
    }
  }

  void Release(int n) {
    {
      std::lock_guard g(mu);
      reserved -= n;
    }
    room.notify_all();
  }
};

struct Group::State {
  std::shared_ptr<Executor::Pool> pool;
  int size = 0;
  std::mutex mu;
  std::condition_variable cv;
  int in_flight = 0;
};

int DefaultMaxThreads() {
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  return std::clamp(64 * cores, 256, 1024);
}

Group& Group::operator=(Group&& o) noexcept {
  if (this != &o) {
    this->~Group();
    s_ = std::move(o.s_);
  }
  return *this;
}

Group::~Group() {
  if (!s_) return;
  Wait();
  s_->pool->Release(s_->size);
  s_.reset();
}

int Group::Size() const { return s_ ? s_->size : 0; }

errs::Error Group::Run(std::function<void()> fn) { return Start(std::move(fn), false); }

errs::Error Group::RunWhenFree(std::function<void()> fn) { return Start(std::move(fn), true); }

errs::Error Group::Start(std::function<void()> fn, bool wait) {
  if (!s_) return ErrResources.New("no threads reserved");
  {
    std::unique_lock lock(s_->mu);
    if (wait) s_->cv.wait(lock, [&] { return s_->in_flight < s_->size; });
    if (s_->in_flight >= s_->size) {
      return ErrResources.Newf("all {} threads of the group are busy", s_->size);
    }
    s_->in_flight++;
  }
  {
    std::lock_guard g(s_->pool->mu);
    s_->pool->tasks.emplace_back([s = s_, fn = std::move(fn)]() mutable {
      fn();
      fn = nullptr;
      {
        std::lock_guard g(s->mu);
        s->in_flight--;
      }
      s->cv.notify_all();
    });
  }
  s_->pool->work.notify_one();
  return {};
}

void Group::Wait() {
  if (!s_) return;
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [&] { return s_->in_flight == 0; });
}

Executor::Executor(ExecutorOptions opts)
    : max_threads_(opts.max_threads > 0 ? opts.max_threads : DefaultMaxThreads()),
      admission_wait_(opts.admission_wait),
      clock_(opts.clock ? opts.clock : &RealClock()),
      pool_(std::make_shared<Pool>()) {}

Executor::~Executor() {
  std::unique_lock lock(pool_->mu);
  pool_->room.wait(lock, [&] { return pool_->reserved == 0; });
  pool_->stopping = true;
  pool_->work.notify_all();
  std::vector<std::thread> threads = std::move(pool_->threads);
  lock.unlock();
  for (std::thread& t : threads) t.join();
}

int Executor::Threads() const {
  std::lock_guard g(pool_->mu);
  return static_cast<int>(pool_->threads.size());
}

int Executor::Reserved() const {
  std::lock_guard g(pool_->mu);
  return pool_->reserved;
}

Result<Group> Executor::Admit(const Context& ctx, int size) {
  if (size <= 0) return Group();
  if (size > max_threads_) {
    return ErrResources.Newf("a group of {} tasks exceeds the {} threads of the executor", size, max_threads_);
  }
  if (inject_.refuse_admission.load()) return ErrResources.New("admission refused (injected)");
  Pool& p = *pool_;
  std::unique_lock lock(p.mu);
  const bool room = clock_->WaitFor(ctx, p.room, lock, admission_wait_,
                                    [&] { return p.reserved + size <= max_threads_; });
  if (!room) {
    if (ctx.Done()) return ctx.Err();
    return ErrResources.Newf("no room for {} tasks within {} ms ({} of {} threads reserved)", size,
                             std::chrono::duration_cast<std::chrono::milliseconds>(admission_wait_).count(),
                             p.reserved, max_threads_);
  }
  p.reserved += size;
  while (static_cast<int>(p.threads.size()) < p.reserved) {
    try {
      if (inject_.thread_failures.load() > 0 && inject_.thread_failures.fetch_sub(1) > 0) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      }
      p.threads.emplace_back([pool = pool_] { pool->Serve(); });
    } catch (const std::system_error& e) {
      p.reserved -= size;
      lock.unlock();
      p.room.notify_all();
      return ErrResources.Newf("cannot start a thread: {}", e.what());
    }
  }
  Group g;
  g.s_ = std::make_shared<Group::State>();
  g.s_->pool = pool_;
  g.s_->size = size;
  return g;
}

namespace {

std::mutex default_mu;
ExecutorOptions default_opts;
Executor* default_executor = nullptr;

}  // namespace

Executor& DefaultExecutor() {
  std::lock_guard g(default_mu);
  if (!default_executor) default_executor = new Executor(default_opts);  // never destroyed
  return *default_executor;
}

errs::Error SetDefaultExecutorOptions(ExecutorOptions opts) {
  std::lock_guard g(default_mu);
  if (default_executor) return errs::Error::New("the process's executor is already running");
  default_opts = opts;
  return {};
}

}  // namespace kuvra::platform::env
