/*
 * Tests BucketCache by itself, without a bucket store around it. A fake clock moves time forward
 * exactly, so expiry is checked on both sides of the limit without sleeping.
 */
#include "lib/uplink/bucketcache.h"

#include <gtest/gtest.h>

namespace kuvra::lib::uplink {
namespace {

using namespace std::chrono_literals;
using pkg::storage::buckets::Meta;

TEST(BucketCache, KeepsARecordForItsTimeToLive) {
  platform::env::FakeClock clock;
  BucketCache cache(5s, clock);
  Meta meta;
  meta.segments_size = 42;
  EXPECT_FALSE(cache.Get("b").has_value());
  EXPECT_EQ(cache.Generation("b"), 0u);
  cache.Put("b", meta);
  const uint64_t gen = cache.Generation("b");
  EXPECT_NE(gen, 0u);

  struct Step {
    std::chrono::nanoseconds after;
    bool kept;
  };
  const auto put_at = clock.Now();
  for (const Step& s : {Step{0s, true}, Step{4999ms, true}, Step{5s, false}, Step{1h, false}}) {
    // Each step gives an age since the put, not an increment, so only the difference is added:
    // going from 5s to 1h advances 3595 seconds.
    clock.Advance(put_at + s.after - clock.Now());
    ASSERT_EQ(cache.Get("b").has_value(), s.kept) << s.after.count();
    if (s.kept) {
      EXPECT_EQ(cache.Get("b")->segments_size, 42);
    }
    EXPECT_EQ(cache.Generation("b"), s.kept ? gen : 0u);
  }
}

TEST(BucketCache, ForgetAndReplaceChangeTheGeneration) {
  platform::env::FakeClock clock;
  BucketCache cache(5s, clock);
  cache.Put("b", Meta{});
  cache.Put("other", Meta{});
  const uint64_t first = cache.Generation("b");
  cache.Put("b", Meta{});
  const uint64_t second = cache.Generation("b");
  // Even an equal record gets a new number, because the generation marks the act of putting and
  // not the content.
  EXPECT_NE(second, first);
  cache.Forget("b");
  EXPECT_FALSE(cache.Get("b").has_value());
  EXPECT_EQ(cache.Generation("b"), 0u);
  EXPECT_TRUE(cache.Get("other").has_value()) << "forgetting one bucket keeps the others";
}

TEST(BucketCache, NonPositiveTimeToLiveKeepsNothing) {
  for (auto ttl : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-1)}) {
    // The real clock will do here, since a time to live of zero or less keeps nothing at any time.
    BucketCache cache(ttl);
    cache.Put("b", Meta{});
    EXPECT_FALSE(cache.Get("b").has_value());
    EXPECT_EQ(cache.Generation("b"), 0u);
  }
}

}  // namespace
}  // namespace kuvra::lib::uplink
