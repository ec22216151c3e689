// An error group: runs functions in threads of their own and collects every
// error they return.
//
//   errs2::Group g;
//   for (auto& r : readers) g.Go([&r] { return r->Close(); });
//   std::vector<Error> errs = g.Wait();
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/errs/errs.h"

namespace kuvra::internal::errs2 {

// Go and Wait are safe for concurrent use (a running function may call Go).
// The group owns its threads: Wait, or else the destructor, joins them all.
// It cancels nothing and sets no limit on the number of threads.
class Group {
 public:
  Group() = default;
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;
  ~Group();

  // Runs fn in a new thread. An error it returns is appended to the list
  // that Wait answers; an exception escaping fn is recorded as an error.
  void Go(std::function<Error()> fn);

  // Waits until every function started by Go has returned, and answers the
  // errors in the order in which the functions appended them (empty when
  // none failed).
  std::vector<Error> Wait();

 private:
  std::mutex mu_;
  std::vector<Error> errors_;       // guarded by mu_
  std::vector<std::jthread> tasks_;  // guarded by mu_; not yet joined
  int joining_ = 0;                  // guarded by mu_; Waits joining taken tasks
  std::condition_variable joined_;
};

}  // namespace kuvra::internal::errs2
