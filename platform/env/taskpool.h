// A bounded pool for tasks that come in numbers and may wait long (a
// multipart upload's object upload, which waits for its parts): each task
// gets a thread of the pool to itself for as long as it runs, threads are
// reused, and an idle thread ends after the idle time. The bound is the
// number of tasks running at once; a task beyond it is refused at once
// (ErrResources, which the gateway answers with 503 SlowDown), never
// queued behind tasks that may wait for it.
//
// Apart from the transfer executor on purpose: its admissions are of whole
// groups, and a long task holding a thread there could keep the transfers it
// waits for from being admitted.
//
//   KUVRA_RETURN_IF_ERROR(pool.Spawn([upload] { upload->Run(); }));
//
// Safe for concurrent use by multiple threads. The destructor waits for
// every task but the one it runs in, if any (a task may drop the last owner
// of its pool) (REQUIRES: no Spawn after it starts).
#pragma once

#include <functional>
#include <memory>

#include "platform/env/clock.h"
#include "platform/env/executor.h"
#include "platform/errs/errs.h"

namespace kuvra::platform::env {

class TaskPool {
 public:
  // max_tasks: tasks running at once, at least 1; idle_timeout: how long an
  // idle thread waits for a next task before it ends (0 or less: until the
  // pool ends).
  explicit TaskPool(int max_tasks, Duration idle_timeout = std::chrono::seconds(60));
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Runs fn on a thread of the pool. Fails in ErrResources, fn not run,
  // when max_tasks tasks are running or no thread can be made. fn must not
  // throw.
  errs::Error Spawn(std::function<void()> fn);

  int MaxTasks() const { return max_tasks_; }
  // Tasks running now, and threads (running a task or idle).
  int Running() const;
  int Threads() const;

  struct State;

 private:
  const int max_tasks_;
  std::shared_ptr<State> s_;
};

}  // namespace kuvra::platform::env
