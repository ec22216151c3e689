/*
 * Exercises the error group with real threads: empty and failing runs, the order of errors, nested
 * starts, exceptions, and joining by Wait or the destructor. Where the order of events matters,
 * promises and futures hold a task back; where it doesn't, the messages are compared as multisets,
 * since threads may finish in any order.
 */
#include "internal/errs2/group.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace kuvra::internal::errs2 {
namespace {

// Reduces errors to their messages, in the same order, so that they can be compared with plain
// strings.
std::vector<std::string> Texts(const std::vector<Error>& errs) {
  std::vector<std::string> out;
  for (const auto& e : errs) out.push_back(e.Message());
  return out;
}

TEST(Group, NoFailuresGiveNoErrors) {
  Group g;
  std::atomic<int> ran{0};
  for (int i = 0; i < 5; ++i) {
    g.Go([&] {
      ++ran;
      return Error();
    });
  }
  EXPECT_TRUE(g.Wait().empty());
  EXPECT_EQ(ran.load(), 5);
}

TEST(Group, ErrorsComeInTheOrderTheFunctionsFinished) {
  const Error first = Error::New("first"), second = Error::New("second");
  std::promise<void> first_recorded;
  auto first_was_recorded = first_recorded.get_future();
  // A task's function is destroyed once the group has recorded what it
  // returned; this share of it tells when that was.
  std::shared_ptr<void> on_destroy(nullptr, [&](void*) { first_recorded.set_value(); });
  Group g;
  g.Go([&] {
    // Finish after the other function's error was recorded.
    EXPECT_EQ(first_was_recorded.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return second;
  });
  g.Go([&, on_destroy = std::move(on_destroy)] { return first; });
  auto errs = g.Wait();
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_TRUE(errs[0].Is(first));
  EXPECT_TRUE(errs[1].Is(second));
}

// The multiples of 3 from 0 to 63 fail, so 22 messages are expected and the other 42 tasks must
// add nothing.
TEST(Group, CollectsEveryErrorOfManyTasks) {
  Group g;
  std::multiset<std::string> want;
  for (int i = 0; i < 64; ++i) {
    if (i % 3 == 0) want.insert("task " + std::to_string(i));
    g.Go([i] { return i % 3 == 0 ? platform::errs::Errorf("task {}", i) : Error(); });
  }
  auto got = Texts(g.Wait());
  EXPECT_EQ(std::multiset<std::string>(got.begin(), got.end()), want);
}

TEST(Group, TaskMayStartMoreTasks) {
  Group g;
  g.Go([&g] {
    // The nested thread is stored before the outer function returns, so a Wait that is joining the
    // outer task finds the nested one on its next round.
    g.Go([] { return Error::New("nested"); });
    return Error::New("outer");
  });
  auto got = Texts(g.Wait());
  EXPECT_EQ(std::multiset<std::string>(got.begin(), got.end()),
            (std::multiset<std::string>{"nested", "outer"}));
}

TEST(Group, ExceptionBecomesAnError) {
  Group g;
  g.Go([]() -> Error { throw std::runtime_error("bad"); });
  EXPECT_EQ(Texts(g.Wait()), std::vector<std::string>{"task failed with an exception: bad"});
}

TEST(Group, DestructorJoinsWithoutWait) {
  std::atomic<int> finished{0};
  {
    // The inner scope destroys the group before finished is read. The sleep makes it likely that
    // tasks are still running when the destructor starts.
    Group g;
    for (int i = 0; i < 8; ++i) {
      g.Go([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ++finished;
        return Error::New("ignored");
      });
    }
  }
  EXPECT_EQ(finished.load(), 8);
}

TEST(Group, ConcurrentWaitsBothSeeEveryTaskFinished) {
  Group g;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<bool> finished{false};
  // The gate keeps this task unfinished until release is set, so neither Wait can return before
  // then.
  g.Go([&] {
    gate.wait();
    finished = true;
    return Error::New("late");
  });
  // The first Wait takes the task and joins it; the second finds the list
  // empty meanwhile and must still wait for that join.
  auto first = std::async(std::launch::async, [&] { return g.Wait(); });
  // The pauses only make the intended overlap likely; the expectations hold in whatever order the
  // two Waits run.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto second = std::async(std::launch::async, [&] {
    auto errs = g.Wait();
    EXPECT_TRUE(finished.load());
    return errs;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  release.set_value();
  EXPECT_EQ(Texts(first.get()), std::vector<std::string>{"late"});
  EXPECT_EQ(Texts(second.get()), std::vector<std::string>{"late"});
}

}  // namespace
}  // namespace kuvra::internal::errs2
