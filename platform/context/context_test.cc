/*
 * Exercises the context tree with real threads and short timeouts: which nodes a cancellation
 * reaches, which error they report, when callbacks run and how WaitUntil ends. Cancellation runs
 * in the calling thread, so results are checked right after cancel() returns, while timeouts that
 * have to expire are awaited with Wait.
 */
#include "platform/context/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kuvra::platform::context {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundIsNeverDone) {
  Context bg;
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_FALSE(bg.WaitFor(1ms));
}

TEST(Context, CancelTexts) {
  auto [c1, cancel1] = WithCancel(Context());
  cancel1();
  EXPECT_EQ(c1.Err().Message(), "context canceled");
  EXPECT_TRUE(c1.Err().Is(kCanceled));
  auto [c2, cancel2] = WithTimeout(Context(), 1ms);
  c2.Wait();
  EXPECT_EQ(c2.Err().Message(), "context deadline exceeded");
  EXPECT_TRUE(c2.Err().Is(kDeadlineExceeded));
  auto [c3, cancel3] = WithTimeout(Context(), -1s);
  EXPECT_TRUE(c3.Done()) << "a deadline in the past is done at once";
}

TEST(Context, CancelReachesDescendantsOnly) {
  auto [root, cancel_root] = WithCancel(Context());
  auto [mid, cancel_mid] = WithCancel(root);
  // Keys are compared by address, so any distinct object serves; cancel_mid is used merely for its
  // address.
  Context valued = WithValue(mid, &cancel_mid, 7);
  auto [leaf, cancel_leaf] = WithCancel(valued);
  cancel_mid();
  EXPECT_FALSE(root.Done());
  EXPECT_TRUE(mid.Done());
  EXPECT_TRUE(valued.Done());
  EXPECT_TRUE(leaf.Done());
  EXPECT_TRUE(leaf.Err().Is(kCanceled));
  ASSERT_NE(leaf.Value(&cancel_mid), nullptr);
  EXPECT_EQ(std::any_cast<int>(*leaf.Value(&cancel_mid)), 7);
  EXPECT_EQ(root.Value(&cancel_mid), nullptr);
}

TEST(Context, ParentDeadlineErrorPropagates) {
  auto [parent, cp] = WithTimeout(Context(), 5ms);
  auto [child, cc] = WithCancel(parent);
  child.Wait();
  EXPECT_TRUE(child.Err().Is(kDeadlineExceeded));
  // The parent is done by now, so this child is cancelled at once, yet it reports the parent's
  // deadline rather than its own hour.
  auto [later, cl] = WithTimeout(parent, 1h);
  EXPECT_EQ(later.Deadline(), parent.Deadline()) << "the earlier deadline holds";
}

TEST(Context, OnCancelRunsOnceAndDeregisters) {
  auto [ctx, cancel] = WithCancel(Context());
  std::atomic<int> ran{0}, dropped{0};
  auto keep = ctx.OnCancel([&] { ran++; });
  {
    // Leaving the block destroys gone and removes its callback, so cancel() must not run it.
    auto gone = ctx.OnCancel([&] { dropped++; });
  }
  cancel();
  cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(dropped, 0);
  int late = 0;
  auto after = ctx.OnCancel([&] { late++; });
  EXPECT_EQ(late, 1) << "registering on a done context runs at once";
}

TEST(Context, WaitUntilWakesOnCancelWithoutLostWakeups) {
  for (int i = 0; i < 200; i++) {
    auto [ctx, cancel] = WithCancel(Context());
    std::mutex mu;
    std::condition_variable cv;
    // cancel() needs a thread of its own: the callback that WaitUntil registers locks mu, which
    // this thread holds except while registering or waiting. Repeating the race lets the cancel
    // land before, during or after registration.
    std::thread t([&, cancel = cancel] { cancel(); });
    std::unique_lock lock(mu);
    errs::Error err = WaitUntil(ctx, cv, lock, [] { return false; });
    lock.unlock();
    t.join();
    ASSERT_TRUE(err.Is(kCanceled));
  }
}

TEST(Context, WaitUntilPredicateWins) {
  auto [ctx, cancel] = WithCancel(Context());
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  std::thread t([&] {
    std::lock_guard g(mu);
    ready = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  // The context is never cancelled, so the empty error can only come from the predicate, whether t
  // sets ready before or during the wait.
  EXPECT_FALSE(WaitUntil(ctx, cv, lock, [&] { return ready; }));
  lock.unlock();
  t.join();
}

}  // namespace
}  // namespace kuvra::platform::context
