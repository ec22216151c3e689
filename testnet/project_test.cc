// The gateway's project API (buckets and encrypted objects) against the test
// network: bucket records, object listings with prefixes, remote and inline
// objects.
#include <gtest/gtest.h>

#include "lib/uplink/uplink.h"
#include "testnet/network_fixture.h"

namespace kuvra::testnet {
namespace {

// Opens its own Uplink and Project before each test; the network they talk to, net_, comes from
// the base class.
class ProjectTest : public SharedNetworkTest<10> {
 protected:
  void SetUp() override {
    lib::uplink::Config config;
    config.volatile_fields.tls.skip_peer_ca_whitelist = true;  // the test network's satellite is self-signed
    auto up = lib::uplink::NewUplink(Context(), &config);
    ASSERT_TRUE(up) << up.error().Message();
    std::array<uint8_t, kKeySize> raw{};
    raw.fill(7);
    key_ = Key(raw);
    lib::uplink::ProjectOptions opts;
    opts.volatile_fields.encryption_key = std::make_shared<const Key>(key_);
    std::string pinned = net_->Satellite().ID().String() + "@" + net_->Satellite().Address();
    auto project = (*up)->OpenProject(Context(), pinned, lib::uplink::APIKey(kNetworkKey), &opts);
    ASSERT_TRUE(project) << project.error().Message();
    // Reached only when both results hold values: a failed ASSERT returns from SetUp, and gtest
    // then skips the test body, so tests need no null checks on project_.
    uplink_ = *up;
    project_ = *project;
  }

  static lib::uplink::BucketConfig SmallScheme() {
    lib::uplink::BucketConfig cfg;
    cfg.path_cipher = CipherSuite::EncAESGCM;
    cfg.encryption_parameters = {CipherSuite::EncAESGCM, 1024};
    // The thresholds rise as the satellite demands, 4 <= 6 <= 8 <= 10, and 4 shares of 256 bytes
    // make 1024, the same size as the encryption block above.
    cfg.volatile_fields.redundancy_scheme = {RedundancyAlgorithm::ReedSolomon, 256, 4, 6, 8, 10};
    return cfg;
  }

  std::shared_ptr<lib::uplink::Uplink> uplink_;
  std::shared_ptr<lib::uplink::Project> project_;
  Key key_;
};

TEST_F(ProjectTest, BucketsAndObjects) {
  lib::uplink::BucketConfig cfg = SmallScheme();
  ASSERT_TRUE(project_->CreateBucket(Context(), "photos", &cfg));
  ASSERT_TRUE(project_->CreateBucket(Context(), "notes", &cfg));
  BucketListOptions bopts;
  bopts.direction = ListDirection::After;
  auto buckets = project_->ListBuckets(Context(), &bopts);
  ASSERT_TRUE(buckets) << buckets.error().Message();
  std::vector<std::string> names;
  for (const auto& b : buckets->items) names.push_back(b.name);
  // photos was created first, so this order shows that buckets are listed by name and not by
  // creation.
  EXPECT_EQ(names, (std::vector<std::string>{"notes", "photos"}));

  lib::uplink::EncryptionAccess access{key_, ""};
  auto bucket = project_->OpenBucket(Context(), "photos", &access);
  ASSERT_TRUE(bucket) << bucket.error().Message();
  std::string big(20000, '\0');
  // Gives 5, 18, 31 and so on, wrapping at 256. As 13 is odd, every byte value turns up, zero
  // included, so code that stopped at a null byte would fail the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13 + 5);
  const std::string small = "a small object";
  for (auto [path, data] : {std::pair<std::string, std::string>{"dir/big.bin", big}, {"small.txt", small},
                            {"dir/sub/deep.txt", small}}) {
    io::BytesReader reader(data);
    kuvra::Error err = (*bucket)->UploadObject(Context(), path, reader, nullptr);
    ASSERT_FALSE(err) << path << ": " << err.Message();
  }

  // ASSERT macros need a function that returns void, so failures are recorded with EXPECT and an
  // empty string goes back, which then fails the caller's comparison too.
  auto read = [&](const std::string& path) -> std::string {
    auto obj = (*bucket)->OpenObject(Context(), path);
    EXPECT_TRUE(obj) << obj.error().Message();
    if (!obj) return {};
    auto rc = (*obj)->DownloadRange(Context(), 0, -1);
    EXPECT_TRUE(rc) << rc.error().Message();
    if (!rc) return {};
    auto bytes = io::ReadAll(**rc);
    EXPECT_FALSE((*rc)->Close());
    EXPECT_TRUE(bytes) << bytes.error().Message();
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
  };
  EXPECT_EQ(read("dir/big.bin"), big);
  EXPECT_EQ(read("small.txt"), small);

  auto list = [&](const std::string& prefix, bool recursive) {
    ListOptions opts;
    opts.prefix = prefix;
    opts.recursive = recursive;
    opts.direction = ListDirection::After;
    std::vector<std::string> out;
    auto page = (*bucket)->ListObjects(Context(), &opts);
    EXPECT_TRUE(page) << page.error().Message();
    if (page) {
      for (const auto& o : page->items) out.push_back(o.path);
    }
    std::sort(out.begin(), out.end());  // listed in the order of the encrypted paths
    return out;
  };
  // Without recursion, everything below the next slash folds into one entry ending in a slash, and
  // paths are relative to the prefix: dir/sub/deep.txt appears as dir/ at the top and as sub/
  // under dir/.
  EXPECT_EQ(list("", false), (std::vector<std::string>{"dir/", "small.txt"}));
  EXPECT_EQ(list("dir/", false), (std::vector<std::string>{"big.bin", "sub/"}));
  EXPECT_EQ(list("", true), (std::vector<std::string>{"dir/big.bin", "dir/sub/deep.txt", "small.txt"}));

  for (std::string path : {"dir/big.bin", "small.txt", "dir/sub/deep.txt"}) {
    // An Error is true when something failed, so this expects success; the OpenObject check below
    // tests a result, which is true on success, and so expects failure.
    EXPECT_FALSE((*bucket)->DeleteObject(Context(), path)) << path;
  }
  EXPECT_FALSE((*bucket)->OpenObject(Context(), "small.txt"));
  EXPECT_FALSE(project_->DeleteBucket(Context(), "photos"));
  EXPECT_FALSE(project_->DeleteBucket(Context(), "notes"));
}

}  // namespace
}  // namespace kuvra::testnet
