// The revocation database over both stores: the single-file store and a real
// redis-server started by the fixture on a free loopback port.
#include "pkg/identity/revocation_db.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>
#include <utility>

#include "pkg/identity/identity.h"
#include "storage/kestodb/kestodb.h"
#include "storage/redis/redis.h"
#include "storage/redis/testserver.h"

namespace kuvra::pkg::identity {
namespace {

namespace fs = std::filesystem;
namespace ext = peertls::extensions;
using namespace std::chrono_literals;

template <typename T>
T Must(Result<T> r) {
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  if (!r.has_value()) std::abort();
  return std::move(*r);
}

const std::string kRedisPassword = "rev-db-pass";

// A real redis-server with a password for the whole binary, and a temporary
// directory for the single-file databases.
class Env : public ::testing::Environment {
 public:
  static inline storage::redis::TestServer* redis = nullptr;
  static inline fs::path dir;

  void SetUp() override {
    dir = fs::temp_directory_path() / ("revocation-db-test-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    redis = &server_;
    if (auto err = server_.Start(kRedisPassword)) FAIL() << err.Message();
  }
  void TearDown() override {
    server_.Stop();
    fs::remove_all(dir);
  }

 private:
  storage::redis::TestServer server_;
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Env);

std::string RedisURL(int db) { return Env::redis->URL(db); }

// A revocation of some key at time ts, signed by signer, as its extension.
pkcrypto::Extension RevocationAt(int64_t ts, const PrivateKey& signer, uint8_t key_byte = 1) {
  ext::Revocation rev;
  rev.timestamp = ts;
  rev.key_hash = io::Bytes(32, key_byte);
  EXPECT_FALSE(rev.Sign(signer));
  return pkcrypto::Extension{std::string(ext::kRevocationExtId), false, Must(rev.Marshal())};
}

struct StoreCase {
  std::string name;
  std::function<std::string()> url;
};

class RevocationDBTest : public ::testing::TestWithParam<StoreCase> {
 protected:
  void SetUp() override {
    db_ = Must(NewRevocationDB(GetParam().url()));
    if (auto* redis = dynamic_cast<storage::redis::Client*>(&db_->DB())) {
      ASSERT_FALSE(redis->FlushDB());
    }
    ca_ = Must(NewCA(Context(), NewCAOptions{}));
    chain_ = Must(ca_.NewIdentity()).Chain();
  }
  void TearDown() override { EXPECT_FALSE(db_->Close()); }
  std::shared_ptr<RevocationDB> db_;
  FullCertificateAuthority ca_;
  CertificateChain chain_;
};

TEST_P(RevocationDBTest, NewerRevocationsReplaceOlderOnes) {
  EXPECT_FALSE(Must(db_->Get(chain_)).has_value());

  const int64_t t = 1700000000;
  struct Step {
    int64_t ts;
    bool stored;
  };
  for (const Step& s : {Step{t, true}, Step{t - 1, false}, Step{t, true}, Step{t + 1, true}}) {
    SCOPED_TRACE(s.ts);
    auto err = db_->Put(chain_, RevocationAt(s.ts, ca_.key));
    if (s.stored) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_TRUE(err.Is(ext::ErrRevocationTimestamp));
      EXPECT_EQ(err.Message(), "extension error: revocation timestamp is older than last known revocation");
    }
  }
  EXPECT_EQ(Must(db_->Get(chain_))->timestamp, t + 1);

  // A revocation signed by another key is refused and changes nothing.
  auto stranger = Must(pkcrypto::GeneratePrivateKey());
  EXPECT_TRUE(db_->Put(chain_, RevocationAt(t + 5, stranger)));
  EXPECT_EQ(Must(db_->Get(chain_))->timestamp, t + 1);
  // So is a value that is no revocation.
  EXPECT_TRUE(db_->Put(chain_, pkcrypto::Extension{std::string(ext::kRevocationExtId), false, io::Bytes{1, 2, 3}}));

  // Chains without a CA certificate are refused before anything is read.
  for (const CertificateChain& short_chain : {CertificateChain{}, CertificateChain{chain_[0]}}) {
    EXPECT_EQ(db_->Get(short_chain).error().Message(), "pkg/identity error: invalid certificate chain");
    EXPECT_EQ(db_->Put(short_chain, RevocationAt(t + 9, ca_.key)).Message(),
              "pkg/identity error: invalid certificate chain");
  }

  // The value is stored as sent, under the CA's node ID.
  auto listed = Must(db_->List());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].timestamp, t + 1);
  NodeID id = Must(NodeIDFromCert(chain_[1]));
  auto raw = Must(db_->DB().Get(std::string(reinterpret_cast<const char*>(id.Raw().data()), 32)));
  ext::Revocation back;
  ASSERT_FALSE(back.Unmarshal(io::AsBytes(raw)));
  EXPECT_EQ(back, listed[0]);
}

TEST_P(RevocationDBTest, ConcurrentWritersKeepTheNewest) {
  const int64_t t = 1800000000;
  std::vector<pkcrypto::Extension> revs;
  for (int i = 0; i < 16; ++i) revs.push_back(RevocationAt(t + i, ca_.key));
  {
    std::vector<std::jthread> writers;
    for (int w = 0; w < 4; ++w) {
      writers.emplace_back([&, w] {
        // Each writer goes through the revocations in another order.
        for (int i = 0; i < 16; ++i) {
          int k = w % 2 == 0 ? i : 15 - i;
          auto err = db_->Put(chain_, revs[(k + w * 5) % 16]);
          EXPECT_TRUE(!err || err.Is(ext::ErrRevocationTimestamp)) << err.Message();
        }
      });
    }
  }
  EXPECT_EQ(Must(db_->Get(chain_))->timestamp, t + 15);
}

TEST_P(RevocationDBTest, ListAnswersAtMostTheLookupLimit) {
  io::Bytes value = RevocationAt(42, ca_.key).value;
  for (int i = 0; i < storage::kLookupLimit + 5; ++i) {
    std::string key(32, '\0');
    key[0] = static_cast<char>(i >> 8);
    key[1] = static_cast<char>(i & 0xff);
    ASSERT_FALSE(db_->DB().Put(key, std::string(value.begin(), value.end())));
  }
  auto listed = Must(db_->List());
  EXPECT_EQ(listed.size(), static_cast<size_t>(storage::kLookupLimit));
  EXPECT_EQ(listed[0].timestamp, 42);

  // A stored value that does not decode fails the listing.
  ASSERT_FALSE(db_->DB().Put(std::string(32, '\0'), "garbage"));
  auto bad = db_->List();
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(ext::ErrRevocationDB.Has(bad.error()));
}

INSTANTIATE_TEST_SUITE_P(
    Stores, RevocationDBTest,
    ::testing::Values(StoreCase{"kesto", [] {
                                  static int n = 0;
                                  return "kesto://" + (Env::dir / ("rev" + std::to_string(n++) + ".db")).string();
                                }},
                      StoreCase{"redis", [] { return RedisURL(3); }}),
    [](const auto& info) { return info.param.name; });

// ---- several writers sharing one store ---------------------------------------

// A handle on a store that someone else owns and closes, so that two
// databases can share one store the way two processes would: each with its
// own per-CA locks. after_read, when set, runs once right after the first
// read through this handle, that is between a Put's check and its write.
// Without swap the handle offers no compare-and-swap.
class SharedHandle final : public storage::KeyValueStore {
 public:
  explicit SharedHandle(storage::KeyValueStore& store, bool swap = true) : store_(store), swap_(swap) {}
  kuvra::Error Close() override { return {}; }
  kuvra::Error Delete(const storage::Key& key) override { return store_.Delete(key); }
  Result<storage::Value> Get(const storage::Key& key) override { return AfterRead(store_.Get(key)); }
  Result<storage::Values> GetAll(const storage::Keys& keys) override { return AfterRead(store_.GetAll(keys)); }
  kuvra::Error Iterate(const storage::IterateOptions& opts, const storage::IterateFunc& fn) override {
    return store_.Iterate(opts, fn);
  }
  Result<storage::Keys> List(const storage::Key& first, int limit) override { return store_.List(first, limit); }
  kuvra::Error Put(const storage::Key& key, const storage::Value& value) override {
    return store_.Put(key, value);
  }
  Result<bool> CompareAndSwap(const storage::Key& key, const std::optional<storage::Value>& expected,
                              const storage::Value& value) override {
    if (!swap_) return KeyValueStore::CompareAndSwap(key, expected, value);
    return store_.CompareAndSwap(key, expected, value);
  }

  std::function<void()> after_read;

 private:
  template <typename T>
  T AfterRead(T result) {
    if (auto f = std::exchange(after_read, nullptr)) f();
    return result;
  }
  storage::KeyValueStore& store_;
  bool swap_;
};

// Two revocation databases over one store: for Redis two clients of their
// own (separate connections to one server), for the single-file store two
// handles on its one client (the file lock admits one client of a file at a
// time, in one process or several).
struct TwoWriters {
  std::vector<std::unique_ptr<storage::KeyValueStore>> stores;
  SharedHandle* a_handle = nullptr;
  std::unique_ptr<RevocationDB> a, b;
};

struct SharedCase {
  std::string name;
  std::function<TwoWriters()> open;
};

TwoWriters OverStores(std::unique_ptr<storage::KeyValueStore> first, std::unique_ptr<storage::KeyValueStore> second) {
  TwoWriters w;
  auto a_handle = std::make_unique<SharedHandle>(*first);
  w.a_handle = a_handle.get();
  w.a = std::make_unique<RevocationDB>(std::move(a_handle));
  w.b = std::make_unique<RevocationDB>(std::make_unique<SharedHandle>(second ? *second : *first));
  w.stores.push_back(std::move(first));
  if (second) w.stores.push_back(std::move(second));
  return w;
}

class SharedStoreTest : public ::testing::TestWithParam<SharedCase> {
 protected:
  void SetUp() override { w_ = GetParam().open(); }
  void TearDown() override {
    EXPECT_FALSE(w_.a->Close());
    EXPECT_FALSE(w_.b->Close());
    for (auto& s : w_.stores) EXPECT_FALSE(s->Close());
  }
  TwoWriters w_;
};

// The race of two writers: A reads the stored record first, then B stores
// its record completely, then A goes on to write. A's write must not undo
// B's when B's is newer.
TEST_P(SharedStoreTest, AWriterThatCheckedBeforeAnotherStoredNeverUndoesANewerRecord) {
  const int64_t t = 1900000000;
  struct Case {
    std::string name;
    int64_t a_ts, b_ts;
    bool a_refused;
    int want_key_byte;  // whose record stays: A's key byte 0xA, B's 0xB
  };
  const Case cases[] = {
      {"older checks first, newer stores in between", t, t + 1, true, 0xB},
      {"newer checks first, older stores in between", t + 1, t, false, 0xA},
      {"equal timestamps: the later write stays", t, t, false, 0xA},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ca = Must(NewCA(Context(), NewCAOptions{}));
    auto chain = Must(ca.NewIdentity()).Chain();
    kuvra::Error b_err = kIdentityError.New("B did not run");
    w_.a_handle->after_read = [&] { b_err = w_.b->Put(chain, RevocationAt(c.b_ts, ca.key, 0xB)); };
    kuvra::Error a_err = w_.a->Put(chain, RevocationAt(c.a_ts, ca.key, 0xA));
    EXPECT_FALSE(b_err) << b_err.Message();
    if (c.a_refused) {
      EXPECT_TRUE(a_err.Is(ext::ErrRevocationTimestamp)) << a_err.Message();
    } else {
      EXPECT_FALSE(a_err) << a_err.Message();
    }
    for (auto* db : {w_.a.get(), w_.b.get()}) {
      auto stored = Must(db->Get(chain));
      ASSERT_TRUE(stored.has_value());
      EXPECT_EQ(stored->timestamp, std::max(c.a_ts, c.b_ts));
      ASSERT_EQ(stored->key_hash.size(), 32u);
      EXPECT_EQ(stored->key_hash[0], c.want_key_byte) << "whose record stays";
    }
  }
}

// Writers in both databases store revocations of one CA in different
// orders while a reader watches: the stored timestamp never goes back, and
// the newest stays.
TEST_P(SharedStoreTest, RacingWritersKeepTheNewest) {
  auto ca = Must(NewCA(Context(), NewCAOptions{}));
  auto chain = Must(ca.NewIdentity()).Chain();
  const int64_t t = 2000000000;
  constexpr int kRevs = 16, kWritersEach = 3;
  std::vector<pkcrypto::Extension> revs;
  for (int i = 0; i < kRevs; ++i) revs.push_back(RevocationAt(t + i, ca.key));

  std::atomic<bool> writing{true};
  std::atomic<int> went_back{0};
  std::jthread watcher([&] {
    int64_t seen = 0;
    while (writing.load()) {
      auto now = w_.b->Get(chain);
      if (!now.has_value() || !now->has_value()) continue;
      if ((*now)->timestamp < seen) went_back++;
      seen = std::max(seen, (*now)->timestamp);
    }
  });
  {
    std::vector<std::jthread> writers;
    for (int w = 0; w < 2 * kWritersEach; ++w) {
      writers.emplace_back([&, w] {
        RevocationDB& db = w % 2 == 0 ? *w_.a : *w_.b;
        for (int i = 0; i < kRevs; ++i) {
          // Each writer goes through the revocations in another order.
          int k = (w % 3 == 0 ? i : kRevs - 1 - i) + w * 5;
          auto err = db.Put(chain, revs[k % kRevs]);
          EXPECT_TRUE(!err || err.Is(ext::ErrRevocationTimestamp)) << err.Message();
        }
      });
    }
  }
  writing = false;
  watcher.join();
  EXPECT_EQ(went_back.load(), 0) << "an older revocation replaced a newer one";
  EXPECT_EQ(Must(w_.a->Get(chain))->timestamp, t + kRevs - 1);
}

INSTANTIATE_TEST_SUITE_P(
    Stores, SharedStoreTest,
    ::testing::Values(SharedCase{"kesto",
                                 [] {
                                   static int n = 0;
                                   auto path = Env::dir / ("shared" + std::to_string(n++) + ".db");
                                   auto store = Must(storage::kestodb::Client::New(path.string(), "revocations"));
                                   return OverStores(std::move(store), nullptr);
                                 }},
                      SharedCase{"redis",
                                 [] {
                                   auto first = Must(storage::redis::Client::NewClientFrom(RedisURL(5)));
                                   auto second = Must(storage::redis::Client::NewClientFrom(RedisURL(5)));
                                   EXPECT_FALSE(first->FlushDB());
                                   return OverStores(std::move(first), std::move(second));
                                 }}),
    [](const auto& info) { return info.param.name; });

// A store without compare-and-swap still keeps the rule for the writers of
// one process.
TEST(RevocationDBWithoutSwap, KeepsTheRuleInOneProcess) {
  auto store = Must(storage::kestodb::Client::New((Env::dir / "noswap.db").string(), "revocations"));
  RevocationDB db(std::make_unique<SharedHandle>(*store, /*swap=*/false));
  auto ca = Must(NewCA(Context(), NewCAOptions{}));
  auto chain = Must(ca.NewIdentity()).Chain();
  const int64_t t = 1700000000;
  EXPECT_FALSE(db.Put(chain, RevocationAt(t, ca.key)));
  EXPECT_TRUE(db.Put(chain, RevocationAt(t - 1, ca.key)).Is(ext::ErrRevocationTimestamp));
  EXPECT_FALSE(db.Put(chain, RevocationAt(t + 1, ca.key)));
  EXPECT_EQ(Must(db.Get(chain))->timestamp, t + 1);
  EXPECT_FALSE(db.Close());
  EXPECT_FALSE(store->Close());
}

TEST(NewRevocationDB, URLs) {
  struct Case {
    std::string url;
    std::string error;
  };
  std::vector<Case> cases = {
      {"no-scheme.db", "revocation database error: Could not parse DB URL no-scheme.db"},
      {"postgres://user@host/db", "revocation database error: database scheme not supported: postgres"},
      {"KESTO://x.db", "revocation database error: database scheme not supported: KESTO"},
      // The password never shows, not even in a URL that does not parse.
      {"redis:/127.0.0.1:1?db=0&password=hunter2",
       "revocation database error: Could not parse DB URL redis:/127.0.0.1:1?db=0&password=xxxxx"},
  };
  for (const auto& c : cases) {
    auto r = NewRevocationDB(c.url);
    ASSERT_FALSE(r.has_value()) << c.url;
    EXPECT_EQ(r.error().Message(), c.error);
  }
  // A server that refuses the password: the error names the class, not the password.
  auto r = NewRevocationDB("redis://" + Env::redis->Address() + "?db=0&password=wrong-secret");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(ext::ErrRevocationDB.Has(r.error()));
  EXPECT_EQ(r.error().Message().find("wrong-secret"), std::string::npos) << r.error().Message();

  // A bare file name opens the file relative to the working directory.
  fs::path cwd = fs::current_path();
  fs::current_path(Env::dir);
  auto rel = NewRevocationDB("kesto://relative.db");
  fs::current_path(cwd);
  ASSERT_TRUE(rel.has_value()) << rel.error().Message();
  EXPECT_TRUE(fs::exists(Env::dir / "relative.db"));
  EXPECT_FALSE((*rel)->Close());
}

}  // namespace
}  // namespace kuvra::pkg::identity
