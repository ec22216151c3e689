#include "platform/env/taskpool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>

namespace kuvra::platform::env {
namespace {

using namespace std::chrono_literals;

// Waits up to 10 s for cond.
template <typename Cond>
bool Eventually(Cond cond) {
  for (int i = 0; i < 10000; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

TEST(TaskPool, BoundRefusesAtOnceAndThreadsAreReused) {
  TaskPool pool(3, 50ms);
  std::latch release(1);
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; i++) {
    ASSERT_FALSE(pool.Spawn([&] {
      release.wait();
      ran++;
    }));
  }
  // The fourth waits for nothing: it is refused while three run.
  errs::Error over = pool.Spawn([&] { ran++; });
  EXPECT_TRUE(ErrResources.Has(over)) << over.Message();
  EXPECT_EQ(pool.Running(), 3);
  release.count_down();
  ASSERT_TRUE(Eventually([&] { return pool.Running() == 0; }));
  EXPECT_EQ(ran.load(), 3);
  // Room again, on the threads that are left.
  const int threads = pool.Threads();
  EXPECT_LE(threads, 3);
  ASSERT_FALSE(pool.Spawn([&] { ran++; }));
  ASSERT_TRUE(Eventually([&] { return ran.load() == 4; }));
  EXPECT_LE(pool.Threads(), std::max(threads, 1));
  // Idle threads end after the idle time.
  EXPECT_TRUE(Eventually([&] { return pool.Threads() == 0; }));
}

TEST(TaskPool, DestructionWaitsForRunningTasks) {
  std::atomic<bool> finished{false};
  {
    TaskPool pool(2);
    ASSERT_FALSE(pool.Spawn([&] {
      std::this_thread::sleep_for(50ms);
      finished = true;
    }));
  }
  EXPECT_TRUE(finished.load());
}

TEST(TaskPool, ATaskMayEndItsOwnPool) {
  auto pool = std::make_shared<TaskPool>(1);
  std::latch let_go(1), done(1);
  ASSERT_FALSE(pool->Spawn([p = pool, &let_go, &done]() mutable {
    let_go.wait();
    p.reset();  // the last owner: the pool ends inside its own task
    done.count_down();
  }));
  pool.reset();
  let_go.count_down();
  done.wait();
}

}  // namespace
}  // namespace kuvra::platform::env
