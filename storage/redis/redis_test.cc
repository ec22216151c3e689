#include "storage/redis/redis.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "storage/storetest/contract.h"

namespace kuvra::storage::redis {
namespace {

namespace fs = std::filesystem;

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A real redis-server on a free loopback port, with a password, for the
// whole test binary.
class RedisServer : public testing::Environment {
 public:
  static inline int port = 0;
  static inline const std::string password = "s3cret-pass";

  void SetUp() override {
    port = FreePort();
    dir_ = fs::temp_directory_path() / fmt::format("redis-test-{}", ::getpid());
    fs::create_directories(dir_);
    pid_ = ::fork();
    if (pid_ == 0) {
      auto p = std::to_string(port);
      ::execlp("redis-server", "redis-server", "--port", p.c_str(), "--bind", "127.0.0.1",
               "--save", "", "--appendonly", "no", "--requirepass", password.c_str(), "--dir",
               dir_.c_str(), "--databases", "16", "--loglevel", "warning", static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 200; i++) {
      if (Client::NewClient(Address(), password, 0)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    FAIL() << "redis-server did not start (is the redis-server package installed?)";
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }
  static std::string Address() { return fmt::format("127.0.0.1:{}", port); }

 private:
  pid_t pid_ = -1;
  fs::path dir_;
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
