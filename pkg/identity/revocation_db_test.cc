// The revocation database over both stores: the single-file store and a real
// redis-server started by the fixture on a free loopback port.
#include "pkg/identity/revocation_db.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "pkg/identity/identity.h"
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
  rev.Timestamp = ts;
  rev.KeyHash = io::Bytes(32, key_byte);
  EXPECT_FALSE(rev.Sign(signer));
  return pkcrypto::Extension{std::string(ext::RevocationExtID), false, Must(rev.Marshal())};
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
    auto err = db_->Put(chain_, RevocationAt(s.ts, ca_.Key));
    if (s.stored) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_TRUE(err.Is(ext::ErrRevocationTimestamp));
      EXPECT_EQ(err.Message(), "extension error: revocation timestamp is older than last known revocation");
    }
  }
  EXPECT_EQ(Must(db_->Get(chain_))->Timestamp, t + 1);

  // A revocation signed by another key is refused and changes nothing.
  auto stranger = Must(pkcrypto::GeneratePrivateKey());
  EXPECT_TRUE(db_->Put(chain_, RevocationAt(t + 5, stranger)));
  EXPECT_EQ(Must(db_->Get(chain_))->Timestamp, t + 1);
  // So is a value that is no revocation.
  EXPECT_TRUE(db_->Put(chain_, pkcrypto::Extension{std::string(ext::RevocationExtID), false, io::Bytes{1, 2, 3}}));

  // Chains without a CA certificate are refused before anything is read.
  for (const CertificateChain& short_chain : {CertificateChain{}, CertificateChain{chain_[0]}}) {
    EXPECT_EQ(db_->Get(short_chain).error().Message(), "pkg/identity error: invalid certificate chain");
    EXPECT_EQ(db_->Put(short_chain, RevocationAt(t + 9, ca_.Key)).Message(),
              "pkg/identity error: invalid certificate chain");
  }

  // The value is stored as sent, under the CA's node ID.
  auto listed = Must(db_->List());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].Timestamp, t + 1);
  NodeID id = Must(NodeIDFromCert(chain_[1]));
  auto raw = Must(db_->DB().Get(std::string(reinterpret_cast<const char*>(id.Raw().data()), 32)));
  ext::Revocation back;
  ASSERT_FALSE(back.Unmarshal(io::AsBytes(raw)));
  EXPECT_EQ(back, listed[0]);
}

TEST_P(RevocationDBTest, ConcurrentWritersKeepTheNewest) {
  const int64_t t = 1800000000;
  std::vector<pkcrypto::Extension> revs;
  for (int i = 0; i < 16; ++i) revs.push_back(RevocationAt(t + i, ca_.Key));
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
  EXPECT_EQ(Must(db_->Get(chain_))->Timestamp, t + 15);
}

TEST_P(RevocationDBTest, ListAnswersAtMostTheLookupLimit) {
  io::Bytes value = RevocationAt(42, ca_.Key).Value;
  for (int i = 0; i < storage::LookupLimit + 5; ++i) {
    std::string key(32, '\0');
    key[0] = static_cast<char>(i >> 8);
    key[1] = static_cast<char>(i & 0xff);
    ASSERT_FALSE(db_->DB().Put(key, std::string(value.begin(), value.end())));
  }
  auto listed = Must(db_->List());
  EXPECT_EQ(listed.size(), static_cast<size_t>(storage::LookupLimit));
  EXPECT_EQ(listed[0].Timestamp, 42);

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
