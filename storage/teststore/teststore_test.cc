/*
 * Runs the shared StoreContract suite against the in-memory store, then checks the listing helpers
 * and the error values that stores have in common. WithoutSwap forwards to an in-memory store but
 * leaves CompareAndSwap to the KeyValueStore default, so the last test can see what a store
 * without that operation answers.
 */
#include "storage/teststore/teststore.h"

#include "storage/storetest/contract.h"
#include <gmock/gmock.h>
#include "testing/errmatch/errmatch.h"

namespace kuvra::storage {
namespace {

using storetest::Factory;
using storetest::StoreContract;

INSTANTIATE_TEST_SUITE_P(Memory, StoreContract,
                         testing::Values(Factory{"memory", [] {
                           // Each call builds a new, empty store; the explicit base-class pointer
                           // fixes the lambda's return type.
                           return std::unique_ptr<KeyValueStore>(new teststore::Store());
                         }}),
                         storetest::FactoryName);

TEST(ListingHelpers, SortAndCollapse) {
  struct Case {
    std::string prefix;
    std::vector<std::string> keys;
    Items want;
  };
  // With prefix "a/", both "a/b/1" and "a/b/2" have a further slash, so they fold into one "a/b/"
  // entry with its flag set and no value. The key equal to the prefix stays an ordinary item.
  const Case cases[] = {
      {"a/", {"a/c", "a/b/2", "a/", "a/b/1"},
       {{"a/", "v", false}, {"a/b/", "", true}, {"a/c", "v", false}}},
      {"", {"x/1", "x/2", "y"}, {{"x/", "", true}, {"y", "v", false}}},
      {"", {}, {}},
  };
  for (const auto& c : cases) {
    Items in;
    for (const auto& k : c.keys) in.push_back({k, "v", false});
    EXPECT_EQ(SortAndCollapse(in, c.prefix), c.want) << c.prefix;
  }
}

TEST(ListingHelpers, ReverseAndAfterPrefix) {
  Items none;
  EXPECT_TRUE(ReverseItems(none).empty());
  Items three{{"a", "", false}, {"b", "", false}, {"c", "", false}};
  ReverseItems(three);
  EXPECT_EQ(three.front().key, "c");
  EXPECT_EQ(three.back().key, "a");
  // '0' is the byte right after '/', so "a0" sorts after every key that starts with "a/".
  EXPECT_EQ(AfterPrefix("a/"), "a0");
  EXPECT_LT(std::string("a"), std::string("a/"));
  EXPECT_LT(std::string("a/"), std::string("a0"));
  // std::string compares bytes as unsigned, so 0xff sorts last even where char is signed.
  EXPECT_LT(std::string("z"), std::string("\xff"));
}

TEST(Errors, KeyNotFoundIsAClassNotAText) {
  const ErrorClass kestodb{"kestodb error"};
  const Error wrapped = kestodb.Wrap(KeyNotFoundError("abc"));
  EXPECT_EQ(wrapped.Message(), "kestodb error: key not found: abc");
  EXPECT_TRUE(ErrKeyNotFound.Has(wrapped));
  // The same words without the class do not match.
  EXPECT_FALSE(ErrKeyNotFound.Has(Error::New("key not found")));
  EXPECT_EQ(EmptyKeyError().Message(), "empty key");
}

// A store that offers only the required operations (over the in-memory one).
class WithoutSwap final : public KeyValueStore {
 public:
  Error Close() override { return inner_.Close(); }
  Error Delete(const Key& key) override { return inner_.Delete(key); }
  Result<Value> Get(const Key& key) override { return inner_.Get(key); }
  Result<Values> GetAll(const Keys& keys) override { return inner_.GetAll(keys); }
  Error Iterate(const IterateOptions& opts, const IterateFunc& fn) override { return inner_.Iterate(opts, fn); }
  Result<Keys> List(const Key& first, int limit) override { return inner_.List(first, limit); }
  Error Put(const Key& key, const Value& value) override { return inner_.Put(key, value); }

 private:
  teststore::Store inner_;
};

TEST(Errors, CompareAndSwapIsOptional) {
  WithoutSwap store;
  auto r = store.CompareAndSwap("k", std::nullopt, "v");
  ASSERT_FALSE(r);
  EXPECT_TRUE(ErrUnsupported.Has(r.error()));
  EXPECT_THAT(r.error().Message(), ::testing::HasSubstr("compare and swap"));
  EXPECT_TRUE(ErrKeyNotFound.Has(store.Get("k").err())) << "nothing is written";
  // The empty key is reported ahead of the missing support.
  EXPECT_EQ(store.CompareAndSwap("", std::nullopt, "v").err().Message(), "empty key");
}

}  // namespace
}  // namespace kuvra::storage
