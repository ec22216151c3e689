/*
 * Exercises the queue, wait group and one-shot slot, both from a single thread and with several
 * threads contending. Short context deadlines end the waits that nothing else would end.
 */
#include "platform/task/task.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kuvra::platform::task {
namespace {

using namespace std::chrono_literals;

TEST(Queue, CapacityBlocksAndCloseDrains) {
  Queue<int> q(2);
  EXPECT_TRUE(q.TrySend(1));
  EXPECT_TRUE(q.TrySend(2));
  EXPECT_FALSE(q.TrySend(3)) << "full";
  auto [ctx, cancel] = context::WithTimeout(context::Context(), 5ms);
  EXPECT_FALSE(q.Send(3, ctx)) << "a blocked send ends with its context";
  q.Close();
  EXPECT_FALSE(q.Send(4));
  EXPECT_EQ(q.Recv(), 1);
  EXPECT_EQ(q.Recv(), 2);
  EXPECT_EQ(q.Recv(), std::nullopt);
}

TEST(Queue, ProducersAndConsumersLoseNothing) {
  Queue<int> q(1);
  std::atomic<long> sum{0};
  std::vector<std::jthread> consumers;
  for (int c = 0; c < 4; c++)
    consumers.emplace_back([&] {
      while (auto v = q.Recv()) sum += *v;
    });
  {
    // The inner scope joins the producers before Close; closing earlier would make their remaining
    // Sends fail and lose items.
    std::vector<std::jthread> producers;
    for (int p = 0; p < 4; p++)
      producers.emplace_back([&] {
        for (int i = 1; i <= 1000; i++) q.Send(i);
      });
  }
  q.Close();
  // Destroying the jthreads joins them, so sum is final when it is read.
  consumers.clear();
  // Each producer sends 1 to 1000, which adds up to 500500; four of them make 2002000.
  EXPECT_EQ(sum, 4L * 1000 * 1001 / 2);
}

TEST(Queue, RecvWakesOnCancel) {
  Queue<int> q(1);
  // Ended by the context's deadline while Recv waits (the context's own
  // timer thread cancels it), not by a thread that sleeps first.
  auto [ctx, cancel] = context::WithTimeout(context::Context(), 2ms);
  EXPECT_EQ(q.Recv(ctx), std::nullopt);
  EXPECT_TRUE(ctx.Err().Is(context::kDeadlineExceeded));
}

TEST(WaitGroupAndOneShot, Basics) {
  WaitGroup wg;
  OneShot<int> slot;
  std::atomic<int> n{0};
  std::vector<std::jthread> ts;
  for (int i = 0; i < 8; i++) {
    // Counted before the thread starts, so Wait cannot see zero while a task is still to come.
    wg.Add();
    ts.emplace_back([&, i] {
      n++;
      slot.Set(i);
      wg.Done();
    });
  }
  // Each task calls Set before Done, so the slot is filled once Wait returns.
  wg.Wait();
  EXPECT_EQ(n, 8);
  EXPECT_TRUE(slot.IsSet());
  EXPECT_FALSE(slot.Set(99));
  auto v = slot.Get();
  ASSERT_TRUE(v);
  EXPECT_NE(*v, 99);
  OneShot<int> never;
  auto [ctx, cancel] = context::WithTimeout(context::Context(), 2ms);
  EXPECT_EQ(never.Get(ctx), std::nullopt);
}

}  // namespace
}  // namespace kuvra::platform::task
