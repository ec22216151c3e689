#include "storage/redis/redis.h"

#include <chrono>
#include <thread>

#include "storage/redis/testserver.h"
#include "storage/storetest/contract.h"

namespace kuvra::storage::redis {
namespace {

// A real redis-server on a free loopback port, with a password, for the
// whole test binary.
class RedisServer : public testing::Environment {
 public:
  static inline const std::string password = "s3cret-pass";

  void SetUp() override {
    if (auto err = server().Start(password)) FAIL() << err.Message();
  }
  void TearDown() override { server().Stop(); }
  static std::string Address() { return server().Address(); }

 private:
  static TestServer& server() {
    static TestServer s;
    return s;
  }
};
const auto* const kServer = testing::AddGlobalTestEnvironment(new RedisServer);

std::unique_ptr<KeyValueStore> OpenFresh() {
  auto c = Client::NewClient(RedisServer::Address(), RedisServer::password, 3);
  if (!c) {
    ADD_FAILURE() << c.error().Message();
    return nullptr;
  }
  EXPECT_FALSE((*c)->FlushDB());
  return std::move(*c);
}

using storetest::Factory;
using storetest::StoreContract;
INSTANTIATE_TEST_SUITE_P(Redis, StoreContract, testing::Values(Factory{"redis", OpenFresh}),
                         storetest::FactoryName);

TEST(Redis, URLs) {
  const std::string addr = RedisServer::Address();
  struct Case {
    std::string url;
    std::string want_error;  // empty: connects
  };
  const Case cases[] = {
      {"redis://" + addr + "?db=2&password=" + RedisServer::password, ""},
      {"REDIS://" + addr + "?db=2&password=" + RedisServer::password, ""},
      {"kesto://" + addr + "?db=2", "redis error: not a redis:// formatted address"},
      {"redis://" + addr + "?password=" + RedisServer::password,
       "strconv.Atoi: parsing \"\": invalid syntax"},
      {"redis://" + addr + "?db=x", "strconv.Atoi: parsing \"x\": invalid syntax"},
      {"redis://" + addr + "?db=99999999999", "strconv.Atoi: parsing \"99999999999\": value out of range"},
  };
  for (const auto& c : cases) {
    auto client = Client::NewClientFrom(c.url);
    if (c.want_error.empty()) {
      EXPECT_TRUE(client) << c.url << ": " << client.error().Message();
      if (client) {
        EXPECT_FALSE((*client)->Close());
      }
    } else {
      ASSERT_FALSE(client) << c.url;
      EXPECT_EQ(client.error().Message(), c.want_error);
    }
  }
}

TEST(Redis, BadCredentialsNeverShowThePassword) {
  const std::string wrong = "wrong-password-123";
  auto c = Client::NewClientFrom("redis://" + RedisServer::Address() + "?db=1&password=" + wrong);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message().rfind("redis error: ping failed: ", 0), 0u) << c.error().Message();
  EXPECT_EQ(c.error().Message().find(wrong), std::string::npos);
  auto unparsable = Client::NewClientFrom("redis://h:1?password=" + wrong + "&db=%zz");
  ASSERT_FALSE(unparsable);
  EXPECT_EQ(unparsable.error().Message().find(wrong), std::string::npos) << unparsable.error().Message();
  EXPECT_EQ(RedactURL("redis://u:pw@h:1?db=1&password=abc"), "redis://u:xxxxx@h:1?db=1&password=xxxxx");
}

TEST(Redis, EmptyValuesAndErrors) {
  auto store = OpenFresh();
  ASSERT_TRUE(store);
  ASSERT_FALSE(store->Put("empty", ""));
  auto v = store->Get("empty");
  ASSERT_TRUE(v) << "an empty stored string is an empty value";
  EXPECT_EQ(*v, "");
  auto missing = store->Get("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "key not found: nope");
  EXPECT_TRUE(ErrKeyNotFound.Has(missing.error()));
  EXPECT_FALSE(store->Close());
  EXPECT_EQ(store->Get("x").err().Message().rfind("redis error: get error: ", 0), 0u);
}

// A key deleted between the scan and its GET ends the listing with a
// not-found error; the connection, which still has the answers to the
// pipelined GETs after that key waiting, must not serve later commands.
TEST(Redis, ListingThatMeetsADeletedKeyLeavesThePoolUsable) {
  auto lister = Client::NewClient(RedisServer::Address(), RedisServer::password, 4);
  auto writer = Client::NewClient(RedisServer::Address(), RedisServer::password, 4);
  ASSERT_TRUE(lister && writer);
  ASSERT_FALSE((*lister)->FlushDB());
  ASSERT_FALSE((*lister)->Put("z", "zval"));
  std::vector<std::string> keys;
  for (int i = 0; i < 400; i++) keys.push_back(fmt::format("k/{:04}", i));
  for (const auto& k : keys) ASSERT_FALSE((*writer)->Put(k, k));

  // Stopped and joined when the test body returns, also by a failed ASSERT.
  std::jthread churn([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      for (const auto& k : keys) {
        (*writer)->Delete(k);
        (*writer)->Put(k, k);
        if (stop.stop_requested()) return;
      }
    }
  });

  IterateOptions opts;
  opts.prefix = "k/";
  opts.recurse = true;
  int hits = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  while (hits < 5 && std::chrono::steady_clock::now() < deadline) {
    kuvra::Error err = (*lister)->Iterate(opts, [](Iterator&) { return kuvra::Error(); });
    if (!err) continue;
    ASSERT_TRUE(ErrKeyNotFound.Has(err)) << err.Message();
    hits++;
    for (int i = 0; i < 3; i++) {
      auto v = (*lister)->Get("z");
      ASSERT_TRUE(v) << v.error().Message();
      ASSERT_EQ(*v, "zval") << "a later command read a stale answer";
    }
  }
  churn.request_stop();
  churn.join();
  EXPECT_FALSE((*lister)->Close());
  EXPECT_FALSE((*writer)->Close());
  if (hits == 0) GTEST_SKIP() << "no listing met a deleted key within the time bound";
}

TEST(Redis, EscapeMatch) {
  EXPECT_EQ(EscapeMatch("plain/prefix"), "plain/prefix");
  EXPECT_EQ(EscapeMatch("a*b?c[d]e\\"), "a\\*b\\?c\\[d\\]e\\\\");
}

}  // namespace
}  // namespace kuvra::storage::redis
