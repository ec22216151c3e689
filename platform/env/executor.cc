#include "platform/env/executor.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <system_error>

#include "platform/env/limits.h"

namespace kuvra::platform::env {

struct Executor::Pool {
  std::mutex mu;
  std::condition_variable work;   // a task was queued, or stopping
  std::condition_variable room;   // a reservation was given back
  std::condition_variable gone;   // a thread ended
  std::deque<std::function<void()>> tasks;
  int threads = 0;  // running (detached) threads, at least reserved
  Clock* idle_clock = nullptr;
  Duration idle_timeout{0};
  int reserved = 0;        // room taken by groups and reservations
  int group_reserved = 0;  // of which groups', which need threads
  bool stopping = false;
  // Admissions waiting, by admission order and then in the order they
  // came: only the first may take room, so a large group is never
  // overtaken for ever by smaller ones and every wait is bounded by the
  // older work.
  std::set<std::pair<uint64_t, uint64_t>> waiting;
  uint64_t next_ticket = 0;
  TimePoint last_admitted;  // a request last took room

  void Serve() {
    std::unique_lock lock(mu);
    for (;;) {
      auto ready = [&] { return stopping || !tasks.empty(); };
      if (idle_timeout > Duration::zero()) {
        // A thread idle for the idle time ends unless the reservations
        // need it; the rest wait on.
        if (!idle_clock->WaitFor({}, work, lock, idle_timeout, ready) && threads > group_reserved) break;
      } else {
        work.wait(lock, ready);
      }
      if (!ready()) continue;
      if (tasks.empty()) break;
      std::function<void()> fn = std::move(tasks.front());
      tasks.pop_front();
      lock.unlock();
      fn();
      fn = nullptr;  // the task's captures end before the next wait
      lock.lock();
    }
    threads--;
    lock.unlock();
    gone.notify_all();
  }

  void Release(int n, int threads = 0) {
    {
      std::lock_guard g(mu);
      reserved -= n;
      group_reserved -= threads;
    }
    room.notify_all();
  }
};

namespace {

void* ServeThread(void* arg) {
  std::shared_ptr<Executor::Pool> pool;
  {
    std::unique_ptr<std::shared_ptr<Executor::Pool>> p(static_cast<std::shared_ptr<Executor::Pool>*>(arg));
    pool = std::move(*p);
  }
  pool->Serve();
  return nullptr;
}

// Starts a detached thread of stack_bytes that serves pool; answers the
// error text when it cannot be made.
std::string StartThread(const std::shared_ptr<Executor::Pool>& pool, size_t stack_bytes) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return std::strerror(rc);
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  if (rc == 0) rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (rc == 0) {
    auto* arg = new std::shared_ptr<Executor::Pool>(pool);
    pthread_t thread;
    rc = pthread_create(&thread, &attr, ServeThread, arg);
    if (rc != 0) delete arg;
  }
  pthread_attr_destroy(&attr);
  return rc == 0 ? std::string() : std::strerror(rc);
}

// The stack size a thread gets for stack_bytes: at least the system's
// least, in whole pages.
size_t StackSize(size_t stack_bytes) {
  const size_t page = static_cast<size_t>(std::max(4096L, sysconf(_SC_PAGESIZE)));
  const size_t least = static_cast<size_t>(std::max(16384L, sysconf(_SC_THREAD_STACK_MIN)));
  const size_t want = std::max(stack_bytes, least);
  return (want + page - 1) / page * page;
}

}  // namespace

struct Group::State {
  std::shared_ptr<Executor::Pool> pool;
  int size = 0;  // threads
  int room = 0;  // room taken, at least size
  std::mutex mu;
  std::condition_variable cv;
  int in_flight = 0;
};

int DefaultMaxThreads() {
  return std::clamp(64 * Cores(), 256, 1024);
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
  s_->pool->Release(s_->room, s_->size);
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
      thread_stack_(StackSize(opts.thread_stack_bytes > 0 ? opts.thread_stack_bytes : kDefaultThreadStack)),
      clock_(opts.clock ? opts.clock : &RealClock()),
      pool_(std::make_shared<Pool>()) {
  pool_->idle_clock = opts.idle_clock ? opts.idle_clock : &RealClock();
  pool_->idle_timeout = opts.idle_timeout;
}

Executor::~Executor() {
  std::unique_lock lock(pool_->mu);
  pool_->room.wait(lock, [&] { return pool_->reserved == 0; });
  pool_->stopping = true;
  pool_->work.notify_all();
  pool_->gone.wait(lock, [&] { return pool_->threads == 0; });
}

int Executor::Threads() const {
  std::lock_guard g(pool_->mu);
  return pool_->threads;
}

int Executor::Reserved() const {
  std::lock_guard g(pool_->mu);
  return pool_->reserved;
}

errs::Error Executor::WaitForRoom(const Context& ctx, int size, std::unique_lock<std::mutex>& lock) {
  Pool& p = *pool_;
  uint64_t order = AdmissionOrder(ctx);
  if (order == 0) order = NextAdmissionOrder();
  const std::pair<uint64_t, uint64_t> place{order, p.next_ticket++};
  p.waiting.insert(place);
  // The wait ends once no request has been admitted for the admission
  // wait: a queue that moves is waited in, however long, since what is
  // ahead of this request is being served; one that stands is not.
  const TimePoint began = clock_->Now();
  bool room = false;
  for (;;) {
    const Duration left =
        std::max(Duration::zero(), std::max(began, p.last_admitted) + admission_wait_ - clock_->Now());
    room = clock_->WaitFor(ctx, p.room, lock, left, [&] {
      return *p.waiting.begin() == place && p.reserved + size <= max_threads_;
    });
    if (room || ctx.Done() || std::max(began, p.last_admitted) + admission_wait_ <= clock_->Now()) break;
  }
  p.waiting.erase(place);
  // The next in line may fit in what is left (or, when this one gave up,
  // in what it was waiting for).
  p.room.notify_all();
  if (!room) {
    if (ctx.Done()) return ctx.Err();
    return ErrResources.Newf("no room for {} tasks, none admitted for {} ms ({} of {} threads reserved)", size,
                             std::chrono::duration_cast<std::chrono::milliseconds>(admission_wait_).count(),
                             p.reserved, max_threads_);
  }
  p.reserved += size;
  p.last_admitted = clock_->Now();
  return {};
}

Result<Group> Executor::Admit(const Context& ctx, int size) { return Admit(ctx, size, size); }

Result<Group> Executor::Admit(const Context& ctx, int size, int threads) {
  if (size <= 0) return Group();
  threads = std::clamp(threads, 1, size);
  if (size > max_threads_) {
    return ErrResources.Newf("a group of {} tasks exceeds the {} threads of the executor", size, max_threads_);
  }
  if (inject_.refuse_admission.load()) return ErrResources.New("admission refused (injected)");
  Pool& p = *pool_;
  std::unique_lock lock(p.mu);
  KUVRA_RETURN_IF_ERROR(WaitForRoom(ctx, size, lock));
  p.group_reserved += threads;
  while (p.threads < p.group_reserved) {
    std::string failure;
    if (inject_.thread_failures.load() > 0 && inject_.thread_failures.fetch_sub(1) > 0) {
      failure = std::strerror(EAGAIN);
    } else {
      failure = StartThread(pool_, thread_stack_);
    }
    if (!failure.empty()) {
      p.reserved -= size;
      p.group_reserved -= threads;
      lock.unlock();
      p.room.notify_all();
      return ErrResources.Newf("cannot start a thread: {}", failure);
    }
    p.threads++;
  }
  Group g;
  g.s_ = std::make_shared<Group::State>();
  g.s_->pool = pool_;
  g.s_->size = threads;
  g.s_->room = size;
  return g;
}

namespace {

std::atomic<uint64_t> next_admission_order{1};
const char kAdmissionOrderKey = 0;

}  // namespace

uint64_t NextAdmissionOrder() { return next_admission_order.fetch_add(1); }

Context WithAdmissionOrder(const Context& ctx, uint64_t order) {
  return context::WithValue(ctx, &kAdmissionOrderKey, order);
}

uint64_t AdmissionOrder(const Context& ctx) {
  const std::any* v = ctx.Value(&kAdmissionOrderKey);
  if (!v || !v->has_value()) return 0;
  const uint64_t* order = std::any_cast<uint64_t>(v);
  return order ? *order : 0;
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
