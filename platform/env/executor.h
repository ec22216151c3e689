// The executor: the bounded pool of threads shared by the process for work
// that blocks (piece transfers, the stripe copiers of downloads, their
// watchers). Threads never grow with pieces x requests: a request asks for
// the threads of a whole group of tasks at once (a segment's n transfers)
// and gets all of them or none. Since every thread of an admitted group is
// reserved for it, tasks that wait on each other (a copier blocked on a
// full buffer that only another task of the group drains) always run side
// by side and can never starve each other into a deadlock.
//
//   KUVRA_ASSIGN_OR_RETURN(env::Group group, executor.Admit(ctx, n));
//   for (int i = 0; i < n; i++) KUVRA_RETURN_IF_ERROR(group.Run([i] { Transfer(i); }));
//   group.Wait();
//
// Failure to get the threads is an error of that request in class
// ErrResources, never a crash.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/context/context.h"
#include "platform/env/clock.h"
#include "platform/errs/result.h"

namespace kuvra::platform::env {

// "resources exhausted": no threads (or admission) for a request; the
// request may be retried later (S3 answers 503 SlowDown).
inline const errs::Class ErrResources{"resources exhausted"};

struct ExecutorOptions {
  // Threads at most (and so tasks running at once). 0: DefaultMaxThreads().
  int max_threads = 0;
  // How long Admit waits for room while no other request is admitted
  // before it fails. Default 30 s.
  Duration admission_wait = std::chrono::seconds(30);
  // The clock of the admission wait; nullptr: RealClock().
  Clock* clock = nullptr;
  // The stack of each thread. 0: kDefaultThreadStack.
  size_t thread_stack_bytes = 0;
  // A thread idle this long ends (unless the groups admitted now need it),
  // so that the threads of a burst of requests do not keep their memory.
  // 0 or less: threads are kept until the executor ends.
  Duration idle_timeout = std::chrono::seconds(60);
  // The clock of the idle time (it must outlive the executor); nullptr:
  // RealClock().
  Clock* idle_clock = nullptr;
};

// The stack of an executor thread. A piece transfer (gRPC, TLS, protobuf,
// the logger) touches at most 32 KiB of it (measured in the gateway during
// 1 GiB transfers). Instead of the system's default of 8 MiB (the stack
// rlimit): 1024 threads reserve 256 MiB of address space instead of 8 GiB,
// and a stack below the 2 MiB of a huge page is never backed by one.
inline constexpr size_t kDefaultThreadStack = size_t{256} << 10;

// 64 threads per core, at least 256 and at most 1024: piece transfers
// block on the network, so one core serves many of them. More would let
// more segment uploads (130 threads each at the release scheme) run at
// once, but not faster: the cores code and encrypt them all, so each one's
// pieces spread over a longer time and its stall bound cuts them (4096
// threads gave 0.8 times the throughput of 8 concurrent uploads for 128
// concurrent ones, and failed uploads under load). The uploads beyond wait
// in arrival order, segment by segment.
int DefaultMaxThreads();

// Failures a test can force on an executor.
struct FailureInjection {
  std::atomic<bool> refuse_admission{false};  // Admit fails at once
  std::atomic<int> thread_failures{0};        // that many thread creations throw
};

class Executor;

// The threads reserved for one group of tasks. Move-only. Run hands a task
// to one of them; at most Size() tasks of a group run (or wait to run) at
// once. Destroying the group waits for its tasks and gives the reservation
// back. Run and Wait may be called from any thread (also from a task of
// the group, except Wait).
class Group {
 public:
  Group() = default;
  Group(Group&& o) noexcept = default;
  Group& operator=(Group&& o) noexcept;
  ~Group();

  // Starts fn on a reserved thread. Fails (ErrResources) when Size() tasks
  // of the group are already under way, or for an empty group; fn is then
  // not run. fn must not throw.
  errs::Error Run(std::function<void()> fn);
  // As Run, but when Size() tasks are under way, first waits for one of
  // them to end. For callers that count their own tasks and know one has
  // finished its work (it then only has to return). Fails for an empty
  // group.
  errs::Error RunWhenFree(std::function<void()> fn);
  // Blocks until every task handed to Run has ended.
  void Wait();
  int Size() const;

  struct State;

 private:
  friend class Executor;
  errs::Error Start(std::function<void()> fn, bool wait);
  std::shared_ptr<State> s_;
};

// A bounded pool. Threads are made on demand (when an admission needs them)
// and end after the idle time. Safe for concurrent use by multiple
// threads. The destructor waits for every group (REQUIRES: no group used
// after it starts).
class Executor {
 public:
  explicit Executor(ExecutorOptions opts = {});
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Reserves size threads for a group, waiting up to the admission wait
  // for room. Waiting admissions are served by their admission order
  // (AdmissionOrder(ctx): the order of the work they belong to, so that
  // the later segments of an upload go ahead of uploads that began after
  // it), and those of one order in the order they came; a later one is
  // not let in ahead of an earlier one, even when it would fit, so every
  // wait is bounded by the work that is older. Fails in ErrResources when size exceeds MaxThreads(), when
  // no request at all has been admitted for the admission wait, when a thread cannot be created (the reservation is
  // given back), or when a failure is injected;
  // with ctx's error when ctx ends first.
  Result<Group> Admit(const Context& ctx, int size);
  // As Admit, but only threads of the size admitted get threads (the
  // group's Size()); the rest is room for transfers that run on callbacks,
  // given back with the group. REQUIRES: 0 < threads <= size.
  Result<Group> Admit(const Context& ctx, int size, int threads);

  int MaxThreads() const { return max_threads_; }
  // Threads running now (busy or idle), and threads reserved by groups now.
  int Threads() const;
  int Reserved() const;
  FailureInjection& Inject() { return inject_; }

  struct Pool;

 private:
  // Waits for room for size in arrival order and takes it; the failure as
  // Admit's.
  errs::Error WaitForRoom(const Context& ctx, int size, std::unique_lock<std::mutex>& lock);

  const int max_threads_;
  const Duration admission_wait_;
  const size_t thread_stack_;
  Clock* clock_;
  FailureInjection inject_;
  std::shared_ptr<Pool> pool_;
};

// Admission orders: a number drawn when a piece of work begins (an
// upload), carried by the contexts of its calls. The executor admits the
// calls of lower orders first, so that work begun earlier is finished
// first instead of every piece of work advancing a little at a time: a
// client whose upload waits then waits once, before its upload runs, and
// is answered soon after its last byte. Calls whose context carries none
// take a fresh order when they ask (arrival order).
uint64_t NextAdmissionOrder();
// A child of ctx whose calls are admitted with order.
Context WithAdmissionOrder(const Context& ctx, uint64_t order);
// The order ctx carries; 0: none.
uint64_t AdmissionOrder(const Context& ctx);

// The process's executor, made on first use with the options last given
// to SetDefaultExecutorOptions (or the defaults). Never destroyed.
Executor& DefaultExecutor();
// Sets the options of the process's executor. Fails when it already
// exists. Called once at start-up, before any request.
errs::Error SetDefaultExecutorOptions(ExecutorOptions opts);

}  // namespace kuvra::platform::env
