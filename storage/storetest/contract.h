// The key-value store contract as one parameterised test suite. A store's
// test includes this header once and instantiates the suite with a factory:
//
//   INSTANTIATE_TEST_SUITE_P(Lmdb, StoreContract,
//       testing::Values(storetest::Factory{"lmdb", [] { return OpenFresh(); }}),
//       storetest::FactoryName);
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "storage/storage.h"

namespace kuvra::storage::storetest {

// One store implementation for the suite to run against. SetUp calls open once for every test, so
// the tests share no keys.
struct Factory {
  std::string name;
  // A fresh, empty store.
  std::function<std::unique_ptr<KeyValueStore>()> open;
};

// GoogleTest accepts only letters, digits and underscores in a parameter name and needs it unique
// within one instantiation, so Factory::name has to keep to that.
inline std::string FactoryName(const testing::TestParamInfo<Factory>& info) { return info.param.name; }

class StoreContract : public testing::TestWithParam<Factory> {
 protected:
  void SetUp() override {
    store_ = GetParam().open();
    ASSERT_NE(store_, nullptr);
  }
  // GoogleTest runs this even after a fatal failure in SetUp, so store_ may be null here.
  void TearDown() override {
    if (store_) {
      EXPECT_FALSE(store_->Close());
    }
  }
  // Each value is derived from its key so that Listing can check the pair. A failed ASSERT leaves
  // only this helper; the calling test goes on.
  void PutAll(const std::vector<std::string>& keys) {
    for (const auto& k : keys) ASSERT_FALSE(store_->Put(k, "v:" + k)) << k;
  }
  // The listing as "key" for stored entries and "key*" for prefix entries.
  std::vector<std::string> Listing(const IterateOptions& opts) {
    // Checks values while collecting: a prefix entry must carry none, a stored entry must carry
    // "v:" plus its key. Tests that store other values therefore can't use this helper.
    std::vector<std::string> out;
    Error err = store_->Iterate(opts, [&](Iterator& it) -> Error {
      ListItem item;
      while (it.Next(&item)) {
        if (item.is_prefix) {
          EXPECT_TRUE(item.value.empty()) << item.key;
          out.push_back(item.key + "*");
        } else {
          EXPECT_EQ(item.value, "v:" + item.key);
          out.push_back(item.key);
        }
      }
      return {};
    });
    EXPECT_FALSE(err) << err.Message();
    return out;
  }
  std::unique_ptr<KeyValueStore> store_;
};

// The store is empty here, so Get must test for the empty key before looking it up, or it would
// answer "key not found" instead.
TEST_P(StoreContract, EmptyKeysAreRefusedFirst) {
  EXPECT_EQ(store_->Put("", "x").Message(), "empty key");
  EXPECT_EQ(store_->Get("").err().Message(), "empty key");
  EXPECT_EQ(store_->Delete("").Message(), "empty key");
  EXPECT_EQ(store_->CompareAndSwap("", std::nullopt, "x").err().Message(), "empty key");
  EXPECT_TRUE(ErrEmptyKey.Has(store_->Get("").err()));
}

TEST_P(StoreContract, PutGetDelete) {
  ASSERT_FALSE(store_->Put("k", "one"));
  EXPECT_EQ(*store_->Get("k"), "one");
  ASSERT_FALSE(store_->Put("k", "two"));
  EXPECT_EQ(*store_->Get("k"), "two") << "a put replaces the earlier value";
  // The explicit length is needed because the first byte is NUL, which would otherwise end the
  // string at once.
  std::string binary("\x00\xff\x01", 3);
  ASSERT_FALSE(store_->Put(binary, binary));
  EXPECT_EQ(*store_->Get(binary), binary);
  EXPECT_FALSE(store_->Delete("k"));
  EXPECT_FALSE(store_->Delete("k")) << "deleting a missing key is no error";
  auto missing = store_->Get("k");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(ErrKeyNotFound.Has(missing.error())) << missing.error().Message();
  // Searched for rather than compared whole, so that a store may put its own error class in front.
  EXPECT_NE(missing.error().Message().find("key not found: k"), std::string::npos)
      << missing.error().Message();
}

TEST_P(StoreContract, GetAll) {
  PutAll({"a", "c"});
  auto vals = store_->GetAll({"a", "b", "c"});
  ASSERT_TRUE(vals) << vals.error().Message();
  ASSERT_EQ(vals->size(), 3u);
  EXPECT_EQ((*vals)[0], std::optional<Value>("v:a"));
  EXPECT_EQ((*vals)[1], std::nullopt);
  EXPECT_EQ((*vals)[2], std::optional<Value>("v:c"));
  auto none = store_->GetAll({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // One stored key repeated 1001 times: the limit counts requested keys, not distinct ones.
  Keys many(kLookupLimit + 1, "a");
  auto over = store_->GetAll(many);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is(ErrLimitExceeded));
  EXPECT_EQ(over.error().Message(), "limit exceeded");
}

TEST_P(StoreContract, Listings) {
  PutAll({"a/1", "a/2", "a/3/x", "b"});
  struct Case {
    const char* name;
    IterateOptions opts;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"everything", {"", "", true, false}, {"a/1", "a/2", "a/3/x", "b"}},
      {"prefix recursive", {"a/", "", true, false}, {"a/1", "a/2", "a/3/x"}},
      {"prefix collapsed", {"a/", "", false, false}, {"a/1", "a/2", "a/3/*"}},
      {"top level collapsed", {"", "", false, false}, {"a/*", "b"}},
      {"backward collapsed", {"", "", false, true}, {"b", "a/*"}},
      {"backward recursive", {"", "", true, true}, {"b", "a/3/x", "a/2", "a/1"}},
      {"first inside a collapsed prefix", {"", "a/2", false, false}, {"a/*", "b"}},
      {"first after everything", {"", "c", true, false}, {}},
      {"backward prefix from beyond", {"a/", "z", true, true}, {"a/3/x", "a/2", "a/1"}},
      {"backward prefix from a key", {"a/", "a/2", true, true}, {"a/2", "a/1"}},
      {"backward prefix between keys", {"a/", "a/25", true, true}, {"a/2", "a/1"}},
      {"backward prefix before range", {"a/", "a", true, true}, {}},
      {"backward from first collapsed", {"", "a/1", false, true}, {"a/*"}},
      {"prefix without match", {"c/", "", false, false}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Listing(c.opts), c.want) << c.name;
}

TEST_P(StoreContract, KeyEqualToItsCollapsedFormIsAPrefixEntry) {
  // Only a delimiter after the prefix collapses a key. With no prefix, the slash in "a/" counts,
  // so "a/" and "a/1" merge into one entry; with prefix "a/" the search begins behind that slash
  // and finds none in either key.
  PutAll({"a/", "a/1", "ab"});
  EXPECT_EQ(Listing({"", "", false, false}), (std::vector<std::string>{"a/*", "ab"}));
  EXPECT_EQ(Listing({"a/", "", false, false}), (std::vector<std::string>{"a/", "a/1"}))
      << "a key equal to the prefix is listed as itself";
}

TEST_P(StoreContract, ByteOrderAndPatternBytes) {
  // The literal is split because a hex escape swallows every hex digit that follows, and "a" is
  // one.
  const std::string high("\xff" "a", 2);
  // These keys contain characters that are special in glob patterns. A prefix must match them
  // literally: "a*" selects "a*b" and "a*c" but not "aXb".
  PutAll({"z", high, "a*b", "a*c", "aXb", "a?", "a[1]", "a\\"});
  auto all = Listing({"", "", true, false});
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back(), high) << "0xFF sorts after every other byte";
  EXPECT_EQ(Listing({"a*", "", true, false}), (std::vector<std::string>{"a*b", "a*c"}));
  EXPECT_EQ(Listing({"a?", "", true, false}), (std::vector<std::string>{"a?"}));
  EXPECT_EQ(Listing({"a[", "", true, false}), (std::vector<std::string>{"a[1]"}));
  EXPECT_EQ(Listing({"a\\", "", true, false}), (std::vector<std::string>{"a\\"}));
}

TEST_P(StoreContract, ListKeysLimits) {
  auto empty = store_->List("", 10);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  PutAll({"a", "b", "c", "d"});
  EXPECT_EQ(*store_->List("b", 3), (Keys{"b", "c", "d"}));
  EXPECT_EQ(*store_->List("", 2), (Keys{"a", "b"}));
  // Adds 1005 keys to the four above, 1009 in all, so each out-of-range limit must be cut to
  // exactly 1000 rather than end with the data.
  for (int i = 0; i < kLookupLimit + 5; i++) ASSERT_FALSE(store_->Put(fmt::format("k{:05}", i), "x"));
  for (int limit : {0, -5, kLookupLimit + 1}) {
    auto keys = store_->List("", limit);
    ASSERT_TRUE(keys);
    EXPECT_EQ(keys->size(), static_cast<size_t>(kLookupLimit)) << limit;
  }
}

TEST_P(StoreContract, ConcurrentWritersLoseNothing) {
  constexpr int kThreads = 8, kEach = 40;
  {
    // The block's end destroys the vector, and each jthread joins in its destructor, so all writes
    // are finished before the listing below.
    std::vector<std::jthread> ts;
    for (int t = 0; t < kThreads; t++)
      ts.emplace_back([&, t] {
        for (int i = 0; i < kEach; i++) {
          // The thread number keeps the keys distinct, so 8 threads with 40 puts each must leave
          // 320 entries.
          auto k = fmt::format("t{}/{:03}", t, i);
          EXPECT_FALSE(store_->Put(k, "v:" + k));
        }
      });
  }
  auto all = Listing({"", "", true, false});
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
}

TEST_P(StoreContract, CompareAndSwap) {
  const std::string binary("\x00\xff\x01", 3);
  struct Case {
    const char* name;
    std::optional<Value> stored;    // before the swap; nullopt: nothing
    std::optional<Value> expected;  // nullopt: nothing stored
    bool swaps;
  };
  // The "ol" and "old" pairs catch a comparison that stops at the shorter length, and the
  // empty-value cases catch a store that confuses an empty value with a missing key.
  const Case cases[] = {
      {"nothing stored, nothing expected", std::nullopt, std::nullopt, true},
      {"nothing stored, a value expected", std::nullopt, "old", false},
      {"nothing stored, an empty value expected", std::nullopt, "", false},
      {"a value stored, nothing expected", "old", std::nullopt, false},
      {"the expected value stored", "old", "old", true},
      {"another value stored", "old", "other", false},
      {"a longer value stored", "old", "ol", false},
      {"a shorter value stored", "ol", "old", false},
      {"an empty value stored, nothing expected", "", std::nullopt, false},
      {"an empty value stored and expected", "", "", true},
      {"binary value stored and expected", binary, binary, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A key of its own for each case, so no case sees what an earlier one wrote.
    const Key key = fmt::format("cas/{}", n++);
    if (c.stored) {
      ASSERT_FALSE(store_->Put(key, *c.stored));
    }
    auto swapped = store_->CompareAndSwap(key, c.expected, "new:" + binary);
    ASSERT_TRUE(swapped) << swapped.error().Message();
    EXPECT_EQ(*swapped, c.swaps);
    // GetAll rather than Get, because it answers nullopt for a missing key where Get would fail,
    // so one comparison covers all cases.
    auto now = store_->GetAll({key});
    ASSERT_TRUE(now) << now.error().Message();
    EXPECT_EQ((*now)[0], c.swaps ? std::optional<Value>("new:" + binary) : c.stored)
        << "a swap writes the new value; a mismatch leaves what was stored";
  }
  auto listed = store_->List("cas/", 0);
  ASSERT_TRUE(listed);
  // Eight cases store a value beforehand and one creates its key by swapping; the two mismatches
  // on a missing key must add nothing, which leaves 9 of 11.
  EXPECT_EQ(listed->size(), 9u) << "a mismatch on a missing key creates nothing";
}

// Writers that each add one to a shared counter by reading it and swapping
// in the next value lose no increment: every swap that succeeds was made
// against the value it read.
TEST_P(StoreContract, ConcurrentCompareAndSwapLosesNoUpdate) {
  constexpr int kThreads = 8, kEach = 50, kMaxTries = 1000;
  std::atomic<int> swaps{0};
  // Holds every thread until all eight have arrived, so that they contend from the first
  // increment.
  std::latch start(kThreads);
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < kThreads; t++)
      ts.emplace_back([&] {
        start.arrive_and_wait();
        for (int i = 0; i < kEach; i++) {
          bool done = false;
          // A refused swap means another writer changed the counter after the read, so the next
          // try reads it again. The bound turns a store that never swaps into a failure instead of
          // an endless loop.
          for (int tries = 0; !done && tries < kMaxTries; tries++) {
            auto now = store_->GetAll({"counter"});
            // A failed ASSERT in this lambda ends only its own thread; the totals checked after
            // the join then fall short.
            ASSERT_TRUE(now) << now.error().Message();
            const int value = (*now)[0] ? std::stoi(*(*now)[0]) : 0;
            // Passes on exactly what was read: while the counter is missing that is nullopt, so
            // only one thread can create it with "1".
            auto swapped = store_->CompareAndSwap("counter", (*now)[0], std::to_string(value + 1));
            ASSERT_TRUE(swapped) << swapped.error().Message();
            done = *swapped;
          }
          ASSERT_TRUE(done) << "no swap within " << kMaxTries << " tries";
          swaps++;
        }
      });
  }
  // 8 threads with 50 increments make 400. The stored counter must agree with this tally; if two
  // swaps had succeeded against the same value, it would end lower.
  EXPECT_EQ(swaps.load(), kThreads * kEach);
  auto counter = store_->Get("counter");
  ASSERT_TRUE(counter) << counter.error().Message();
  EXPECT_EQ(*counter, std::to_string(kThreads * kEach));
}

}  // namespace kuvra::storage::storetest
