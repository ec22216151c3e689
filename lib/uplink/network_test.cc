// The project API against a local network: remote segments spread over
// storage nodes, read back by ranges, listed and deleted.
#include <gtest/gtest.h>

#include "lib/uplink/uplink.h"
#include "testnet/testnet.h"

namespace kuvra::lib::uplink {
namespace {

// Byte i is i * 131 % 251, so the text starts 0, 131, 11 and repeats after 251 bytes. As 251 is
// prime, that period lines up with neither the 1024-byte blocks nor the 64 KiB segments, and a
// range read from the wrong block or segment compares unequal.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(i * 131 % 251);
  return s;
}

TEST(ProjectNetworkTest, RemoteObjectsRoundTrip) {
  Context ctx;
  auto net = testnet::Network::Start({.storage_nodes = 10, .api_key = "net-key", .dir = {}});
  ASSERT_TRUE(net.has_value()) << net.error().Message();

  Config cfg;
  cfg.volatile_fields.tls.skip_peer_ca_whitelist = true;
  auto up = NewUplink(ctx, &cfg);
  ASSERT_TRUE(up.has_value()) << up.error().Message();
  ProjectOptions popts;
  std::array<uint8_t, 32> raw{};
  raw[3] = 3;
  popts.volatile_fields.encryption_key = std::make_shared<const Key>(raw);
  auto project = (*up)->OpenProject(ctx, (*net)->Satellite().Address(), APIKey("net-key"), &popts);
  ASSERT_TRUE(project.has_value()) << project.error().Message();

  BucketConfig bcfg;
  // One stripe is 256 * 4 = 1024 bytes, a whole number of the 1024-byte encryption blocks set
  // below, which CreateBucket checks. The 10 total shares match the 10 storage nodes started
  // above.
  bcfg.volatile_fields.redundancy_scheme = {RedundancyAlgorithm::ReedSolomon, 256, 4, 6, 8, 10};
  bcfg.volatile_fields.segments_size = internal::memory::Size(64 * 1024);
  bcfg.encryption_parameters.block_size = 1024;
  ASSERT_TRUE((*project)->CreateBucket(ctx, "media", &bcfg).has_value());
  EncryptionAccess access{Key(raw), ""};
  auto bucket = (*project)->OpenBucket(ctx, "media", &access);
  ASSERT_TRUE(bucket.has_value()) << bucket.error().Message();

  // 208953 bytes: three full segments and a last one of 12345 bytes. That is above the 64 KiB that
  // UploadObject stores directly, so the upload runs through its pipe.
  const std::string data = Pattern(3 * 64 * 1024 + 12345);
  io::BytesReader r(data);
  ASSERT_FALSE((*bucket)->UploadObject(ctx, "videos/clip.bin", r, nullptr));

  auto obj = (*bucket)->OpenObject(ctx, "videos/clip.bin");
  ASSERT_TRUE(obj.has_value()) << obj.error().Message();
  EXPECT_EQ((*obj)->meta.size, static_cast<int64_t>(data.size()));
  EXPECT_EQ((*obj)->meta.volatile_fields.redundancy_scheme.total_shares, 10);  // the last segment is remote too

  struct Case {
    int64_t offset, length;
  };
  // The whole object; 20 bytes across the first segment boundary, 6 before 65536 and 14 after; a
  // range from the second segment into the fourth; and the last byte alone. The first case uses
  // the stream that OpenObject fetched, the later ones fetch it again.
  for (const Case& c : {Case{0, -1}, Case{65530, 20}, Case{100000, 100000}, Case{static_cast<int64_t>(data.size()) - 1, 1}}) {
    auto rc = (*obj)->DownloadRange(ctx, c.offset, c.length);
    ASSERT_TRUE(rc.has_value()) << rc.error().Message();
    auto all = io::ReadAll(**rc);
    ASSERT_TRUE(all.has_value()) << all.error().Message();
    size_t len = c.length < 0 ? data.size() - c.offset : c.length;
    EXPECT_EQ(io::AsString(*all), data.substr(c.offset, len)) << c.offset;
    EXPECT_FALSE((*rc)->Close());
  }

  ListOptions lo;
  lo.direction = ListDirection::After;
  auto list = (*bucket)->ListObjects(ctx, &lo);
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  ASSERT_EQ(list->items.size(), 1u);
  EXPECT_TRUE(list->items[0].is_prefix);

  ASSERT_FALSE((*bucket)->DeleteObject(ctx, "videos/clip.bin"));
  EXPECT_TRUE(ErrObjectNotFound.Has((*bucket)->OpenObject(ctx, "videos/clip.bin").error()));
}

}  // namespace
}  // namespace kuvra::lib::uplink
