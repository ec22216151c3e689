// Key locks: one writer per key, served in arrival order, a bounded wait
// that ends in SlowDown, and nothing left behind.
#include "pkg/vemzagw/keylock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/s3/apierror/apierror.h"

namespace kuvra::pkg::vemzagw {
namespace {

using namespace std::chrono_literals;

std::string CodeOf(const kuvra::Error& err) {
  const auto* api = platform::s3::apierror::Of(err);
  return api ? api->code + "/" + std::to_string(api->status) : "";
}

TEST(KeyLocksTest, OneWriterPerKeyOthersUnaffected) {
  auto locks = NewKeyLocks(50ms);
  auto a = locks->Lock("b", "k");
  ASSERT_TRUE(a);
  // Other keys, the same key in another bucket, and a key that only looks
  // alike are free.
  EXPECT_TRUE(locks->Lock("b", "k2"));
  EXPECT_TRUE(locks->Lock("c", "k"));
  EXPECT_TRUE(locks->Lock("b", "k "));
  // The same key waits its bound and gives up with S3's SlowDown.
  auto start = std::chrono::steady_clock::now();
  auto b = locks->Lock("b", "k");
  ASSERT_FALSE(b);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  EXPECT_EQ(CodeOf(b.error()), "SlowDown/503");
  EXPECT_EQ(locks->Busy(), 1u);
  a->Release();
  EXPECT_EQ(locks->Busy(), 0u);
  auto c = locks->Lock("b", "k");
  EXPECT_TRUE(c);
}

TEST(KeyLocksTest, WaitersAreServedInArrivalOrder) {
  env::FakeClock clock;
  auto locks = NewKeyLocks(10s, clock);
  auto first = locks->Lock("b", "k");
  ASSERT_TRUE(first);
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::jthread> writers;
  for (int i = 0; i < 4; i++) {
    writers.emplace_back([&, i] {
      auto l = locks->Lock("b", "k");
      ASSERT_TRUE(l);
      std::lock_guard g(mu);
      order.push_back(i);
    });
    // Each writer queues (and arms its time-out) before the next starts.
    ASSERT_TRUE(clock.AwaitPending(i + 1));
    EXPECT_EQ(locks->Queued("b", "k"), static_cast<size_t>(i + 2));
  }
  first->Release();
  writers.clear();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(locks->Busy(), 0u);
}

TEST(KeyLocksTest, WaiterThatGivesUpLeavesTheQueue) {
  env::FakeClock clock;
  auto locks = NewKeyLocks(1s, clock);
  auto holder = locks->Lock("b", "k");
  ASSERT_TRUE(holder);
  {
    std::jthread gives_up([&] { EXPECT_FALSE(locks->Lock("b", "k")); });  // waits its bound, gives up
    ASSERT_TRUE(clock.AwaitPending(1));
    clock.Advance(1s);
  }
  // The next waiter is served as soon as the holder lets go, not queued
  // behind the one that left.
  std::atomic<bool> got{false};
  std::jthread waiter([&] {
    auto l = locks->Lock("b", "k");
    got = l.has_value();
  });
  ASSERT_TRUE(clock.AwaitPending(1));  // queued behind the holder
  holder->Release();
  waiter.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(locks->Busy(), 0u);
}

TEST(KeyLocksTest, LockAllTakesKeysInOneOrderAndAllOrNone) {
  auto locks = NewKeyLocks(2s);
  // Two copies in opposite directions never hold one key each while
  // waiting for the other's.
  std::atomic<int> done{0};
  {
    std::jthread ab([&] {
      for (int i = 0; i < 200; i++) {
        auto l = locks->LockAll({{"b", "a"}, {"b", "z"}});
        ASSERT_TRUE(l);
      }
      done++;
    });
    std::jthread ba([&] {
      for (int i = 0; i < 200; i++) {
        auto l = locks->LockAll({{"b", "z"}, {"b", "a"}});
        ASSERT_TRUE(l);
      }
      done++;
    });
  }
  EXPECT_EQ(done, 2);
  // A self-copy names one key twice: taken once.
  auto self = locks->LockAll({{"b", "k"}, {"b", "k"}});
  ASSERT_TRUE(self);
  EXPECT_EQ(self->size(), 1u);
  // When one key is busy, none is kept.
  auto short_locks = NewKeyLocks(20ms);
  auto busy = short_locks->Lock("b", "z");
  ASSERT_TRUE(busy);
  EXPECT_FALSE(short_locks->LockAll({{"b", "a"}, {"b", "z"}}));
  EXPECT_EQ(short_locks->Busy(), 1u);
}

}  // namespace
}  // namespace kuvra::pkg::vemzagw
