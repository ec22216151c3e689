#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/env/clock.h"
#include "platform/env/executor.h"
#include "platform/env/limits.h"

namespace kuvra::platform::env {
namespace {

using namespace std::chrono_literals;

TEST(FakeClock, TimersFireInTimeOrderAsTimeIsAdvanced) {
  FakeClock clock;
  const TimePoint start = clock.Now();
  std::vector<int> fired;
  Timer a = clock.AfterFunc(3s, [&] { fired.push_back(3); });
  Timer b = clock.AfterFunc(1s, [&] { fired.push_back(1); });
  Timer c = clock.AfterFunc(2s, [&] { fired.push_back(2); });
  EXPECT_EQ(clock.Pending(), 3);
  clock.Advance(1500ms);
  EXPECT_EQ(fired, std::vector<int>{1});
  EXPECT_TRUE(c.Stop());    // still pending: never runs
  EXPECT_FALSE(b.Stop());   // has run
  clock.Advance(10s);
  EXPECT_EQ(fired, (std::vector<int>{1, 3}));
  EXPECT_EQ(clock.Now() - start, 11500ms);
  EXPECT_EQ(clock.Pending(), 0);

  // A callback may stop its own timer (it answers false and does not wait).
  Timer own;
  bool stopped = true;
  own = clock.AfterFunc(1s, [&] { stopped = own.Stop(); });
  clock.Advance(1s);
  EXPECT_FALSE(stopped);
}

TEST(FakeClock, ADurationPastTheEndOfTimeNeverFires) {
  FakeClock clock;
  bool fired = false;
  for (Duration d : {Duration::max(), Duration::max() - 1s}) {
    Timer t = clock.AfterFunc(d, [&] { fired = true; });
    clock.Advance(100000h);
    EXPECT_FALSE(fired);
    EXPECT_TRUE(t.Stop());
  }
}

TEST(FakeClock, WaitersWakeWhenTheirTimePasses) {
  FakeClock clock;
  std::mutex mu;
  std::condition_variable cv;
  auto waiter = std::async(std::launch::async, [&] {
    std::unique_lock lock(mu);
    return clock.WaitFor({}, cv, lock, 5s, [] { return false; });
  });
  ASSERT_TRUE(clock.AwaitPending(1));
  clock.Advance(4s);
  EXPECT_EQ(waiter.wait_for(20ms), std::future_status::timeout);
  clock.Advance(1s);
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(waiter.get());
  EXPECT_EQ(clock.Pending(), 0);  // the wait's timer is gone

  // A cancelled context ends a sleep at once.
  auto [ctx, cancel] = context::WithCancel({});
  auto sleeper = std::async(std::launch::async, [&, ctx = ctx] { return clock.SleepFor(ctx, 1h); });
  ASSERT_TRUE(clock.AwaitPending(1));
  cancel();
  ASSERT_EQ(sleeper.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(sleeper.get());
}

TEST(RealClock, TimersRunOnTheTimerThreadAndStopWaitsForThem) {
  std::promise<void> fired;
  Timer t = RealClock().AfterFunc(1ms, [&] { fired.set_value(); });
  ASSERT_EQ(fired.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(t.Stop());
  std::atomic<bool> ran{false};
  Timer never = RealClock().AfterFunc(1h, [&] { ran = true; });
  EXPECT_TRUE(never.Stop());
  EXPECT_FALSE(ran);
}

TEST(Executor, AGroupsTasksRunSideBySide) {
  Executor ex({.max_threads = 8});
  // Eight tasks that can only end once all eight have started: one thread
  // short and they would wait for ever.
  auto group = ex.Admit({}, 8);
  ASSERT_TRUE(group.has_value()) << group.error().Message();
  std::latch all(8);
  std::atomic<int> done{0};
  for (int i = 0; i < 8; i++) {
    ASSERT_FALSE(group->Run([&] {
      all.arrive_and_wait();
      done++;
    }));
  }
  // More tasks than reserved threads are refused, not queued.
  kuvra::Error over = group->Run([] {});
  EXPECT_TRUE(ErrResources.Has(over)) << over.Message();
  group->Wait();
  EXPECT_EQ(done, 8);
  EXPECT_EQ(ex.Reserved(), 8);
  *group = Group();
  EXPECT_EQ(ex.Reserved(), 0);
  EXPECT_LE(ex.Threads(), 8);
}

TEST(Executor, ThreadsHaveTheConfiguredStack) {
  // The stack size a task's thread was made with.
  auto stack_of_a_task = [](Executor& ex) {
    size_t size = 0;
    auto group = ex.Admit({}, 1);
    EXPECT_TRUE(group.has_value());
    if (!group) return size;
    EXPECT_FALSE(group->Run([&] {
      pthread_attr_t attr;
      if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
      }
    }));
    group->Wait();
    return size;
  };
  struct Case {
    size_t asked, want;
  };
  // In whole pages. The C library may hand a thread the cached stack of an
  // ended one of up to 4 times the size.
  for (Case c : {Case{0, kDefaultThreadStack}, Case{300001, 303104}, Case{1 << 20, 1 << 20}}) {
    Executor ex({.max_threads = 2, .thread_stack_bytes = c.asked});
    const size_t got = stack_of_a_task(ex);
    EXPECT_GE(got, c.want) << "asked for " << c.asked;
    EXPECT_LE(got, 4 * c.want) << "asked for " << c.asked;
  }
}

TEST(Executor, IdleThreadsEndUnlessAGroupNeedsThem) {
  FakeClock idle;
  Executor ex({.max_threads = 8, .idle_timeout = 10s, .idle_clock = &idle});
  // Tasks that end only once n of them run side by side.
  auto run_side_by_side = [](Group& g, int n) {
    std::latch all(n);
    for (int i = 0; i < n; i++) {
      if (g.Run([&] { all.arrive_and_wait(); })) return false;
    }
    g.Wait();
    return true;
  };
  {
    auto burst = ex.Admit({}, 6);
    ASSERT_TRUE(burst.has_value());
    ASSERT_TRUE(run_side_by_side(*burst, 6));
  }
  auto kept = ex.Admit({}, 2);
  ASSERT_TRUE(kept.has_value());
  ASSERT_TRUE(idle.AwaitPending(6));  // every thread waits for work
  EXPECT_EQ(ex.Threads(), 6);
  idle.Advance(10s);
  // The four that no group needs end; the two reserved ones wait on.
  for (int i = 0; i < 10000 && ex.Threads() > 2; i++) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(ex.Threads(), 2);
  ASSERT_TRUE(idle.AwaitPending(2));
  EXPECT_TRUE(run_side_by_side(*kept, 2));
  *kept = Group();
  // A later group gets threads made anew.
  auto again = ex.Admit({}, 8);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_TRUE(run_side_by_side(*again, 8));
  EXPECT_EQ(ex.Threads(), 8);
}

TEST(Executor, AdmissionWaitsForRoomThenFails) {
  FakeClock clock;
  Executor ex({.max_threads = 10, .admission_wait = 2s, .clock = &clock});
  auto first = ex.Admit({}, 6);
  ASSERT_TRUE(first.has_value());
  // Whole groups only: 6 + 5 > 10, so the second waits.
  auto second = std::async(std::launch::async, [&] { return ex.Admit({}, 5); });
  ASSERT_TRUE(clock.AwaitPending(1));
  EXPECT_EQ(second.wait_for(20ms), std::future_status::timeout);
  *first = Group();  // room now
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  auto got = second.get();
  ASSERT_TRUE(got.has_value()) << got.error().Message();

  auto third = std::async(std::launch::async, [&] { return ex.Admit({}, 6); });
  ASSERT_TRUE(clock.AwaitPending(1));
  clock.Advance(2s);
  ASSERT_EQ(third.wait_for(10s), std::future_status::ready);
  auto refused = third.get();
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(ErrResources.Has(refused.error())) << refused.error().Message();

  // A group larger than the pool can never be admitted.
  auto huge = ex.Admit({}, 11);
  ASSERT_FALSE(huge.has_value());
  EXPECT_TRUE(ErrResources.Has(huge.error()));

  // The request's context ends the wait with its own error.
  auto [ctx, cancel] = context::WithCancel({});
  cancel();
  auto cancelled = ex.Admit(ctx, 6);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(cancelled.error().Is(context::kCanceled));
}

// A group whose transfers run on callbacks takes room for all of them but
// threads only for the few it runs: room bounds the transfers in flight,
// while the threads stay few.
TEST(Executor, RoomWithoutThreads) {
  Executor ex({.max_threads = 10, .admission_wait = 0s});
  auto wide = ex.Admit({}, 8, 2);
  ASSERT_TRUE(wide.has_value()) << wide.error().Message();
  EXPECT_EQ(wide->Size(), 2);
  EXPECT_EQ(ex.Reserved(), 8);
  EXPECT_EQ(ex.Threads(), 2);
  // Two threads: a third task of the group is refused.
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  ASSERT_FALSE(wide->Run([go] { go.wait(); }));
  ASSERT_FALSE(wide->Run([go] { go.wait(); }));
  EXPECT_TRUE(ErrResources.Has(wide->Run([] {})));
  // The room is taken all the same.
  auto more = ex.Admit({}, 3);
  ASSERT_FALSE(more.has_value());
  EXPECT_TRUE(ErrResources.Has(more.error()));
  release.set_value();
  *wide = Group();
  EXPECT_EQ(ex.Reserved(), 0);
  EXPECT_TRUE(ex.Admit({}, 10, 1).has_value());
}

TEST(Executor, AdmissionsAreServedInArrivalOrder) {
  FakeClock clock;
  Executor ex({.max_threads = 10, .admission_wait = 2s, .clock = &clock});
  auto first = ex.Admit({}, 6);
  ASSERT_TRUE(first.has_value());
  auto large = std::async(std::launch::async, [&] { return ex.Admit({}, 8); });
  ASSERT_TRUE(clock.AwaitPending(1));
  // 6 + 3 fits, but the large group came first: a stream of small ones
  // must not starve it.
  auto small = std::async(std::launch::async, [&] { return ex.Admit({}, 3); });
  ASSERT_TRUE(clock.AwaitPending(2));
  EXPECT_EQ(small.wait_for(20ms), std::future_status::timeout);
  *first = Group();
  ASSERT_EQ(large.wait_for(10s), std::future_status::ready);
  auto got_large = large.get();
  ASSERT_TRUE(got_large.has_value()) << got_large.error().Message();
  EXPECT_EQ(small.wait_for(20ms), std::future_status::timeout);  // 8 + 3 > 10
  *got_large = Group();
  ASSERT_EQ(small.wait_for(10s), std::future_status::ready);
  auto got_small = small.get();
  ASSERT_TRUE(got_small.has_value()) << got_small.error().Message();

  // One that gives up lets the next in line in at once.
  auto too_large = std::async(std::launch::async, [&] { return ex.Admit({}, 9); });
  ASSERT_TRUE(clock.AwaitPending(1));
  clock.Advance(1s);
  auto behind = std::async(std::launch::async, [&] { return ex.Admit({}, 1); });
  ASSERT_TRUE(clock.AwaitPending(2));
  EXPECT_EQ(behind.wait_for(20ms), std::future_status::timeout);
  clock.Advance(1s);
  ASSERT_EQ(too_large.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(too_large.get().has_value());
  ASSERT_EQ(behind.wait_for(10s), std::future_status::ready);
  auto got_behind = behind.get();
  ASSERT_TRUE(got_behind.has_value()) << got_behind.error().Message();
  EXPECT_EQ(ex.Reserved(), 4);
}

// Work begun earlier is admitted first: a later segment of an older upload
// goes ahead of a younger upload's segment that asked before it. A wait
// lasts while requests ahead of it are being admitted, and ends once none
// has been for the admission wait.
TEST(Executor, AdmissionsAreServedByTheirOrderAndWaitWhileTheQueueMoves) {
  FakeClock clock;
  Executor ex({.max_threads = 10, .admission_wait = 2s, .clock = &clock});
  const uint64_t older = NextAdmissionOrder();
  const uint64_t younger = NextAdmissionOrder();
  ASSERT_LT(older, younger);
  const Context older_ctx = WithAdmissionOrder({}, older);
  const Context younger_ctx = WithAdmissionOrder({}, younger);
  EXPECT_EQ(AdmissionOrder(older_ctx), older);
  EXPECT_EQ(AdmissionOrder(Context()), 0u);

  auto first = ex.Admit(older_ctx, 6);
  ASSERT_TRUE(first.has_value());
  auto young = std::async(std::launch::async, [&] { return ex.Admit(younger_ctx, 8); });
  ASSERT_TRUE(clock.AwaitPending(1));
  // Asks later, fits beside the first, and is older: it goes first.
  auto old_next = ex.Admit(older_ctx, 3);
  ASSERT_TRUE(old_next.has_value()) << old_next.error().Message();
  // A request without an order is in arrival order: after both.
  auto plain = std::async(std::launch::async, [&] { return ex.Admit({}, 1); });
  ASSERT_TRUE(clock.AwaitPending(2));
  EXPECT_EQ(plain.wait_for(20ms), std::future_status::timeout);

  // The young one has waited 1.5 s when the queue moves (the older
  // segments end and it is admitted): it waits past 2 s in all.
  clock.Advance(1500ms);
  *old_next = Group();
  *first = Group();
  ASSERT_EQ(young.wait_for(10s), std::future_status::ready);
  auto got_young = young.get();
  ASSERT_TRUE(got_young.has_value()) << got_young.error().Message();
  ASSERT_EQ(plain.wait_for(10s), std::future_status::ready);
  auto got_plain = plain.get();
  ASSERT_TRUE(got_plain.has_value()) << got_plain.error().Message();

  // 9 of 10 taken: a request for 2 sees one admission 1.5 s into its wait
  // (an older one of 1, which fits: 10 of 10), so its wait runs to 3.5 s.
  auto waiting = std::async(std::launch::async, [&] { return ex.Admit(younger_ctx, 2); });
  ASSERT_TRUE(clock.AwaitPending(1));
  clock.Advance(1500ms);
  auto one_more = ex.Admit(older_ctx, 1);
  ASSERT_TRUE(one_more.has_value()) << one_more.error().Message();
  clock.Advance(1s);  // 2.5 s since it asked
  EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
  ASSERT_TRUE(clock.AwaitPending(1));
  clock.Advance(1s);  // 2 s since the last admission
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  auto refused = waiting.get();
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(ErrResources.Has(refused.error())) << refused.error().Message();
}

TEST(Executor, InjectedFailuresAreErrorsOfTheRequest) {
  Executor ex({.max_threads = 4});
  ex.Inject().refuse_admission = true;
  auto refused = ex.Admit({}, 2);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(ErrResources.Has(refused.error()));
  ex.Inject().refuse_admission = false;

  // A thread that cannot be made gives the reservation back.
  ex.Inject().thread_failures = 1;
  auto failed = ex.Admit({}, 2);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(ErrResources.Has(failed.error()));
  EXPECT_NE(failed.error().Message().find("cannot start a thread"), std::string::npos);
  EXPECT_EQ(ex.Reserved(), 0);

  auto ok = ex.Admit({}, 4);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  std::atomic<int> ran{0};
  for (int i = 0; i < 4; i++) ASSERT_FALSE(ok->Run([&] { ran++; }));
  ok->Wait();
  EXPECT_EQ(ran, 4);
}

// A process confined to fewer cores than the machine has (a cpuset, taskset)
// sizes its pools from the cores it may use.
TEST(Cores, FollowTheAffinityMask) {
  std::thread([] {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
    int first = 0;
    while (!CPU_ISSET(first, &all)) first++;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    EXPECT_EQ(Cores(), 1);
    EXPECT_EQ(DefaultMaxThreads(), 256);
  }).join();
}

}  // namespace
}  // namespace kuvra::platform::env
