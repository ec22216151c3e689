/*
 * Deletes the pieces of segments in the background on one pool of worker threads for the whole
 * process. Jobs wait in a bounded queue until a worker runs them under a deadline; when the queue
 * is full the submitting thread runs its job itself, which slows submitters down. One mutex guards
 * the queue and the running count and is released while a delete runs. Failures end as log
 * warnings, not as results.
 */
#include "pkg/storage/segments/deletes.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/storage/segments/store.h"
#include "platform/env/limits.h"
#include "platform/log/log.h"

namespace kuvra::pkg::storage::segments {
namespace {

namespace env = platform::env;

// Owns what the delete needs, since a worker may run it after the submitter has returned. key is
// used only in the log.
struct Job {
  std::shared_ptr<ec::Client> ec;
  uplink::metainfo::LimitList limits;
  std::string key;
};

void RunJob(const Job& job, const Context& parent, std::chrono::nanoseconds timeout) {
  auto [ctx, cancel] = context::WithTimeout(parent, std::chrono::duration_cast<context::Clock::duration>(timeout));
  kuvra::Error err = job.ec->Delete(ctx, job.limits);
  cancel();
  if (err) {
    log::L().Named("segments").Warn(fmt::format("Failed deleting the pieces of segment {}: {}", job.key, err));
  }
}

// Workers take jobs from a bounded queue; every job runs under a child of
// root_, so a shutdown that stops waiting can cancel what still runs.
class Pool {
 public:
  Pool() { Start(DeleteOptions{}); }

  DeleteOptions Options() {
    std::lock_guard lock(mu_);
    return opts_;
  }

  // Blocks until the old workers have run the whole queue.
  void Configure(const DeleteOptions& opts) {
    Stop();
    Start(opts);
  }

  void Submit(Job job) {
    std::unique_lock lock(mu_);
    if (queue_.size() >= opts_.queue_capacity) {
      // Copied under the lock, because root_ and opts_ may be replaced once it is released.
      const Context root = root_;
      const auto timeout = opts_.timeout;
      lock.unlock();
      RunJob(job, root, timeout);
      return;
    }
    queue_.push_back(std::move(job));
    // Workers and Wait sleep on the same variable, so waking just one could miss the workers.
    cv_.notify_all();
  }

  bool Wait(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mu_);
    // A job being run has left the queue, so running_ has to be checked too.
    const bool done = cv_.wait_for(lock, timeout, [&] { return queue_.empty() && running_ == 0; });
    if (done) return true;
    log::L().Named("segments").Warn(fmt::format(
        "Piece deletions not finished in time: {} queued dropped, {} running cancelled", queue_.size(), running_));
    queue_.clear();
    cancel_root_();
    // Cancelled calls end promptly.
    cv_.wait(lock, [&] { return running_ == 0; });
    // A cancelled context stays cancelled, so later jobs need a new root.
    std::tie(root_, cancel_root_) = context::WithCancel(Context());
    return false;
  }

 private:
  void Start(const DeleteOptions& opts) {
    std::lock_guard lock(mu_);
    opts_ = opts;
    // With capacity 0, size() >= 0 would always hold and no job would reach a worker.
    if (opts_.queue_capacity == 0) opts_.queue_capacity = 1;
    int workers = opts_.workers;
    // One core gives 1 worker, sixteen give 4.
    if (workers <= 0) workers = std::clamp(env::Cores(), 1, 4);
    stop_ = false;
    std::tie(root_, cancel_root_) = context::WithCancel(Context());
    for (int i = 0; i < workers; i++) threads_.emplace_back([this] { Work(); });
  }

  // Lets the workers finish the queue (each job is bounded by its deadline).
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    // Joined without the lock, which the workers need to finish the queue.
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  void Work() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      // stop_ alone does not end a worker: it goes on until it finds the queue empty.
      if (queue_.empty()) return;  // stopping
      Job job = std::move(queue_.front());
      queue_.pop_front();
      running_++;
      const Context root = root_;
      const auto timeout = opts_.timeout;
      lock.unlock();
      RunJob(job, root, timeout);
      lock.lock();
      running_--;
      // Wait may be waiting for running_ to reach 0.
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  DeleteOptions opts_;
  std::deque<Job> queue_;
  int running_ = 0;
  bool stop_ = false;
  Context root_;
  context::CancelFunc cancel_root_;
  std::vector<std::thread> threads_;
};

// Never destroyed: its workers may still wait when the process exits.
Pool& ThePool() {
  static Pool* pool = new Pool();
  return *pool;
}

}  // namespace

void SubmitPieceDeletes(std::shared_ptr<ec::Client> ec, uplink::metainfo::LimitList limits, std::string key) {
  ThePool().Submit(Job{std::move(ec), std::move(limits), std::move(key)});
}

void ConfigureDeletes(const DeleteOptions& options) { ThePool().Configure(options); }

DeleteOptions CurrentDeleteOptions() { return ThePool().Options(); }

bool WaitForDeletes(std::chrono::nanoseconds timeout) { return ThePool().Wait(timeout); }

}  // namespace kuvra::pkg::storage::segments
