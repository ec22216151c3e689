/*
 * Runs the Redis store against live redis-server processes, because pooled connections,
 * server-side scripts and access rules show only there. One password-protected server, started
 * before the first test and stopped after the last, serves the shared contract suite and the tests
 * that can share it, which stay apart by database number. Tests that change server rules or look
 * at raw keys start a server of their own. Those reach past the store with Admin, which sends one
 * command over a separate connection, and then check what the store makes of the new state.
 */
#include "storage/redis/redis.h"

#include <hiredis/hiredis.h>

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
  static inline const std::string kPassword = "s3cret-pass";

  void SetUp() override {
    // FAIL returns from a void function only. A fatal failure here also makes GoogleTest skip the
    // tests instead of running them without a server.
    if (auto err = server().Start(kPassword)) FAIL() << err.Message();
  }
  void TearDown() override { server().Stop(); }
  static std::string Address() { return server().Address(); }

 private:
  // Built on first use, so it does not depend on the initialization order of globals. Its
  // destructor calls Stop a second time after TearDown, which then finds no process and no
  // directory left.
  static TestServer& server() {
    static TestServer s;
    return s;
  }
};
// GoogleTest takes ownership of the environment and deletes it; this pointer must not be freed.
// The initializer runs before main, in time for RUN_ALL_TESTS.
const auto* const kServer = testing::AddGlobalTestEnvironment(new RedisServer);

// Flushes database 3, so every caller starts empty; tests that keep data elsewhere must use
// another number. Answers null after recording a failure, so callers check the pointer.
std::unique_ptr<KeyValueStore> OpenFresh() {
  auto c = Client::NewClient(RedisServer::Address(), RedisServer::kPassword, 3);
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
  // Built inside the test body because the port is known only once the server has started. The
  // fourth case has no db parameter: its empty text goes through the number parser and fails, so
  // db is required.
  const Case cases[] = {
      {"redis://" + addr + "?db=2&password=" + RedisServer::kPassword, ""},
      {"REDIS://" + addr + "?db=2&password=" + RedisServer::kPassword, ""},
      {"kesto://" + addr + "?db=2", "redis error: not a redis:// formatted address"},
      {"redis://" + addr + "?password=" + RedisServer::kPassword,
       "strconv.Atoi: parsing \"\": invalid syntax"},
      {"redis://" + addr + "?db=x", "strconv.Atoi: parsing \"x\": invalid syntax"},
      {"redis://" + addr + "?db=99999999999", "strconv.Atoi: parsing \"99999999999\": value out of range"},
  };
  for (const auto& c : cases) {
    auto client = Client::NewClientFrom(c.url);
    if (c.want_error.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not asked of
      // a client that connected.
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
  // rfind with position 0 can match only at the start, which makes this a "begins with" test.
  EXPECT_EQ(c.error().Message().rfind("redis error: ping failed: ", 0), 0u) << c.error().Message();
  EXPECT_EQ(c.error().Message().find(wrong), std::string::npos);
  // "%zz" is no valid percent escape. The password stands before it, so an error that quoted the
  // URL would show it.
  auto unparsable = Client::NewClientFrom("redis://h:1?password=" + wrong + "&db=%zz");
  ASSERT_FALSE(unparsable);
  EXPECT_EQ(unparsable.error().Message().find(wrong), std::string::npos) << unparsable.error().Message();
  // Both places are masked: the user part before '@' and the query parameter.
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
  auto lister = Client::NewClient(RedisServer::Address(), RedisServer::kPassword, 4);
  auto writer = Client::NewClient(RedisServer::Address(), RedisServer::kPassword, 4);
  ASSERT_TRUE(lister && writer);
  ASSERT_FALSE((*lister)->FlushDB());
  // "z" lies outside the prefix "k/" and the churn thread never touches it, so a different answer
  // for it can only come from a connection out of step.
  ASSERT_FALSE((*lister)->Put("z", "zval"));
  std::vector<std::string> keys;
  for (int i = 0; i < 400; i++) keys.push_back(fmt::format("k/{:04}", i));
  for (const auto& k : keys) ASSERT_FALSE((*writer)->Put(k, k));

  // Stopped and joined when the test body returns, also by a failed ASSERT.
  std::jthread churn([&](std::stop_token stop) {
    // Stop is also checked after each key, so the join waits for at most one delete and put, not
    // for a pass over 400 keys.
    while (!stop.stop_requested()) {
      for (const auto& k : keys) {
        EXPECT_FALSE((*writer)->Delete(k));
        EXPECT_FALSE((*writer)->Put(k, k));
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
    // No key vanished at the critical moment in this listing, so it proves nothing; try again.
    if (!err) continue;
    ASSERT_TRUE(ErrKeyNotFound.Has(err)) << err.Message();
    hits++;
    // Several reads, since one alone might be served by another connection of the pool.
    for (int i = 0; i < 3; i++) {
      auto v = (*lister)->Get("z");
      ASSERT_TRUE(v) << v.error().Message();
      ASSERT_EQ(*v, "zval") << "a later command read a stale answer";
    }
  }
  // The thread uses writer, so it must end before Close. On an early return the jthread, declared
  // after the clients and keys, is destroyed before them.
  churn.request_stop();
  churn.join();
  EXPECT_FALSE((*lister)->Close());
  EXPECT_FALSE((*writer)->Close());
  if (hits == 0) GTEST_SKIP() << "no listing met a deleted key within the time bound";
}

// Runs one command on the server as its default user, outside the store,
// and answers an integer reply's value (0 for other replies).
long long Admin(const TestServer& server, const std::vector<std::string>& args) {
  // Needs a server started with a password, since AUTH goes first on the same connection. Each
  // reply overwrites out, so the result is that of args.
  std::unique_ptr<redisContext, decltype(&redisFree)> c(redisConnect("127.0.0.1", server.port()), redisFree);
  if (!c || c->err) {
    ADD_FAILURE() << (c ? c->errstr : "no context");
    return 0;
  }
  long long out = 0;
  for (const auto& a : {std::vector<std::string>{"AUTH", server.password()}, args}) {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const auto& s : a) {
      argv.push_back(s.data());
      lens.push_back(s.size());
    }
    auto* r = static_cast<redisReply*>(
        redisCommandArgv(c.get(), static_cast<int>(argv.size()), argv.data(), lens.data()));
    if (!r) {
      ADD_FAILURE() << a[0] << ": " << c->errstr;
      return 0;
    }
    // str is set for error replies but not for integers; the message that reads it is built only
    // for errors.
    EXPECT_NE(r->type, REDIS_REPLY_ERROR) << a[0] << ": " << std::string(r->str, r->len);
    out = r->type == REDIS_REPLY_INTEGER ? r->integer : 0;
    freeReplyObject(r);
  }
  return out;
}

// A SCAN that the server refuses ends every listing with an error, never
// with a listing of what was read so far; the store works on once SCAN is
// allowed again.
TEST(Redis, AFailingScanFailsTheListing) {
  // The rule change below hits the default user, which would refuse SCAN to every other test on a
  // shared server.
  TestServer server;
  ASSERT_FALSE(server.Start("scan-test-pass"));
  auto store = Client::NewClientFrom(server.URL(0));
  ASSERT_TRUE(store) << store.error().Message();
  for (const char* k : {"a/1", "a/2", "a/3/x", "b"}) ASSERT_FALSE((*store)->Put(k, k));

  struct Case {
    const char* name;
    IterateOptions opts;
  };
  const Case cases[] = {
      {"everything", {"", "", true, false}},
      {"prefix collapsed", {"a/", "", false, false}},
      {"backward from a key", {"", "a/2", false, true}},
  };
  auto listing = [&](const IterateOptions& opts, bool* called) {
    return (*store)->Iterate(opts, [&](Iterator& it) -> kuvra::Error {
      *called = true;
      ListItem item;
      while (it.Next(&item)) {
      }
      return {};
    });
  };
  // With SCAN allowed each case must succeed, so the failures below can be put down to the rule.
  for (const auto& c : cases) {
    bool called = false;
    EXPECT_FALSE(listing(c.opts, &called)) << c.name;
    EXPECT_TRUE(called) << c.name;
  }

  // The default user, as which the store is logged in, may no longer SCAN.
  Admin(server, {"ACL", "SETUSER", "default", "-scan"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool called = false;
    kuvra::Error err = listing(c.opts, &called);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find("NOPERM"), std::string::npos) << err.Message();
    EXPECT_NE(err.Message().find("scan"), std::string::npos) << err.Message();
    EXPECT_FALSE(called) << "the callback saw a listing although the scan failed";
  }
  // Limit 0 means kLookupLimit, so a working listing would hold all four keys.
  auto keys = (*store)->List("", 0);
  ASSERT_FALSE(keys) << "a listing of " << keys->size() << " keys";
  EXPECT_NE(keys.error().Message().find("NOPERM"), std::string::npos) << keys.error().Message();
  auto b = (*store)->Get("b");
  ASSERT_TRUE(b) << "only SCAN is refused: " << b.error().Message();
  EXPECT_EQ(*b, "b");

  Admin(server, {"ACL", "SETUSER", "default", "+scan"});
  auto again = (*store)->List("", 0);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, (Keys{"a/1", "a/2", "a/3/x", "b"}));
  EXPECT_FALSE((*store)->Close());
}

// A swap writes like Put: with the store's expiry when one is set; and a
// swap on one connection sees what another connection stored.
TEST(Redis, CompareAndSwapAcrossClientsAndWithExpiry) {
  TestServer server;
  ASSERT_FALSE(server.Start("cas-test-pass"));
  auto one = Client::NewClientFrom(server.URL(0));
  auto two = Client::NewClientFrom(server.URL(0));
  ASSERT_TRUE(one && two);
  // "swapped", "kept" or the error's text.
  auto swap = [](Client& c, const Key& key, const std::optional<Value>& expected, const Value& value) {
    auto r = c.CompareAndSwap(key, expected, value);
    return r ? std::string(*r ? "swapped" : "kept") : r.error().Message();
  };
  // k goes from missing to "from one"; the second swap expects nothing and leaves it; the third
  // expects "from one" and stores "from two".
  ASSERT_EQ(swap(**one, "k", std::nullopt, "from one"), "swapped");
  EXPECT_EQ(swap(**two, "k", std::nullopt, "from two"), "kept");
  EXPECT_EQ(swap(**two, "k", "from one", "from two"), "swapped");
  EXPECT_EQ(*(*one)->Get("k"), "from two");
  // TTL answers -1 for a key without expiry and -2 for a missing key, so this also shows that k
  // exists.
  EXPECT_EQ(Admin(server, {"TTL", "k"}), -1) << "no expiry without a TTL";

  (*one)->ttl = std::chrono::seconds(100);
  EXPECT_EQ(swap(**one, "k", "from two", "with expiry"), "swapped");
  const long long ttl = Admin(server, {"TTL", "k"});
  EXPECT_GT(ttl, 0);
  EXPECT_LE(ttl, 100);

  // A key of another type fails the swap with the store's class.
  Admin(server, {"LPUSH", "list", "x"});
  // The list is neither a match nor a mismatch: the answer must be an error, not "kept".
  EXPECT_EQ(swap(**one, "list", std::nullopt, "v").rfind("redis error: compare and swap error: ", 0), 0u)
      << swap(**one, "list", std::nullopt, "v");
  EXPECT_FALSE((*one)->Close());
  EXPECT_FALSE((*two)->Close());
}

TEST(Redis, EscapeMatch) {
  EXPECT_EQ(EscapeMatch("plain/prefix"), "plain/prefix");
  EXPECT_EQ(EscapeMatch("a*b?c[d]e\\"), "a\\*b\\?c\\[d\\]e\\\\");
}

}  // namespace
}  // namespace kuvra::storage::redis
