/*
 * Checks the configuration record from its bound defaults up to a live stack. Each case that needs
 * a record binds one to a fresh flag set and changes single settings from there. The last test
 * builds real stacks against a satellite started in the process, with a new identity, and so
 * covers the order of the checks in GetMetainfo as well as their results.
 */
#include "uplink/config.h"

#include <functional>

#include <gtest/gtest.h>

#include "pkg/cfgstruct/flags.h"
#include "uplink/metainfo/testsatellite.h"

namespace kuvra::uplink {
namespace {

namespace cfgstruct = pkg::cfgstruct;

TEST(ConfigTest, DefaultSets) {
  struct Case {
    cfgstruct::BindOpt set;
    // In order: the minimum, repair, success and maximum thresholds.
    int k, m, o, n;
    std::string satellite;
  };
  for (const Case& c : {Case{cfgstruct::UseDevDefaults(), 4, 6, 8, 10, "127.0.0.1:10000"},
                        Case{cfgstruct::UseReleaseDefaults(), 29, 35, 80, 130, "127.0.0.1:7777"}}) {
    platform::cli::FlagSet fs;
    Config cfg;
    // ConfDir supplies the value for $CONFDIR in defaults, which is how the revocation database
    // URL below comes to contain /conf.
    cfgstruct::Bind(fs, &cfg, {c.set, cfgstruct::ConfDir("/conf")});
    EXPECT_EQ(cfg.rs.min_threshold, c.k);
    EXPECT_EQ(cfg.rs.repair_threshold, c.m);
    EXPECT_EQ(cfg.rs.success_threshold, c.o);
    EXPECT_EQ(cfg.rs.max_threshold, c.n);
    EXPECT_EQ(cfg.client.satellite_addr, c.satellite);
    EXPECT_EQ(cfg.client.max_inline_size.Int64(), 4096);
    EXPECT_EQ(cfg.client.segment_size.Int64(), 64 << 20);
    EXPECT_EQ(cfg.client.timeout, std::chrono::seconds(20));
    EXPECT_EQ(cfg.enc.data_type, 1);
    EXPECT_EQ(cfg.tls.revocation_db_url, "kesto:///conf/revocations.db");
    EXPECT_TRUE(cfg.tls.extensions.revocation);
    EXPECT_FALSE(cfg.tls.use_peer_ca_whitelist);
    // The API key and satellite address are declared without a prefix, so they are looked up by
    // bare name. The others carry the names of the records they are nested in, down to two levels
    // for the TLS extensions.
    for (const char* key : {"api-key", "satellite-addr", "client.max-inline-size", "client.timeout", "rs.max-threshold",
                            "enc.path-type", "tls.peer-id-versions", "tls.extensions.whitelist-signed-leaf"}) {
      EXPECT_NE(fs.Lookup(key), nullptr) << key;
    }

    RedundancyScheme rs = cfg.GetRedundancyScheme();
    EXPECT_EQ(rs, (RedundancyScheme{RedundancyAlgorithm::ReedSolomon, 0, static_cast<int16_t>(c.k),
                                    static_cast<int16_t>(c.m), static_cast<int16_t>(c.o), static_cast<int16_t>(c.n)}));
    EXPECT_EQ(cfg.GetEncryptionScheme(), (EncryptionScheme{Cipher::AESGCM, 1024}));
  }
}

// Settings that would be cut to their low bits on the way in are refused.
TEST(ConfigTest, ValidateRefusesSettingsOutOfRange) {
  // Several values are picked so that their low bits alone would look valid: 4294968320 cut to 32
  // bits is 1024, 65537 cut to 16 bits is 1, and 257 cut to 8 bits is 1.
  struct Case {
    std::function<void(Config&)> set;
    std::string want;  // empty: valid
  } cases[] = {
      {[](Config&) {}, ""},
      {[](Config& c) { c.rs.erasure_share_size = internal::memory::Size((int64_t{4} << 30) + 1024); },
       "Uplink configuration error: rs.erasure-share-size is 4294968320: out of range [1, 16777216]"},
      {[](Config& c) { c.rs.erasure_share_size = internal::memory::Size(0); }, "rs.erasure-share-size is 0"},
      {[](Config& c) { c.enc.block_size = internal::memory::Size(int64_t{1} << 32); }, "enc.block-size is 4294967296"},
      {[](Config& c) { c.rs.max_threshold = 65537; }, "rs.max-threshold is 65537: out of range [0, 32767]"},
      {[](Config& c) { c.rs.min_threshold = -1; }, "rs.min-threshold is -1"},
      {[](Config& c) { c.enc.data_type = 257; }, "enc.data-type is 257: out of range [0, 2]"},
      {[](Config& c) { c.enc.path_type = 3; }, "enc.path-type is 3"},
      {[](Config& c) { c.client.segment_size = internal::memory::Size(0); }, "client.segment-size is 0"},
      {[](Config& c) { c.client.max_inline_size = internal::memory::Size(-1); }, "client.max-inline-size is -1"},
  };
  for (const auto& c : cases) {
    platform::cli::FlagSet fs;
    Config cfg;
    // Starting from valid release defaults leaves the one changed setting as the only possible
    // cause of an error.
    cfgstruct::Bind(fs, &cfg, {cfgstruct::UseReleaseDefaults()});
    c.set(cfg);
    kuvra::Error err = cfg.Validate();
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    EXPECT_TRUE(kUplinkConfigError.Has(err)) << c.want;
    // The expected text may be just a part of the message, so most rows leave out the class prefix
    // or the range.
    EXPECT_NE(err.Message().find(c.want), std::string::npos) << err.Message();
  }
}

TEST(ConfigTest, RootKeyFromPassphrase) {
  std::string forty(40, 'k');
  // Index 31 is the last byte that fits in a 32-byte key. A distinct letter there shows that the
  // copy reaches the end of the key and is not one byte short.
  forty[31] = 'z';
  Key k = RootKeyFromPassphrase(forty);
  EXPECT_EQ(k.Raw()[31], 'z');
  Key short_key = RootKeyFromPassphrase("abcde");
  EXPECT_EQ(short_key.Raw()[4], 'e');
  // The five characters fill bytes 0 to 4, and the rest of the key must be zero.
  for (size_t i = 5; i < 32; i++) EXPECT_EQ(short_key.Raw()[i], 0);
}

TEST(ConfigTest, GetMetainfoChecks) {
  Context ctx;
  auto ident = pkg::identity::NewFullIdentity(ctx, {});
  ASSERT_TRUE(ident.has_value());
  platform::cli::FlagSet fs;
  Config cfg;
  cfgstruct::Bind(fs, &cfg, {cfgstruct::UseReleaseDefaults()});
  cfg.tls.extensions.revocation = false;
  // The address is looked at only after validation and the TLS options have passed, so both must
  // succeed for this error to appear. The comparison is exact because this message has no class
  // prefix.
  cfg.client.satellite_addr = "";
  auto res = cfg.GetMetainfo(ctx, *ident);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().Message(), "satellite address not specified");

  auto sat = metainfo::testing::TestSatellite::Start(ctx);
  ASSERT_TRUE(sat.has_value());
  cfg.client.satellite_addr = (*sat)->Address();
  struct Case {
    int64_t block_size;
    bool ok;
  };
  // The release defaults give a stripe of 1024 * 29 = 29696 bytes. That is 14.5 blocks of 2048,
  // which is refused, but 58 blocks of 512 and 29 of 1024.
  for (const Case& c : {Case{2048, false}, Case{512, true}, Case{1024, true}}) {
    cfg.enc.block_size = internal::memory::Size(c.block_size);
    // The stacks that succeed talk to the same satellite, so the bucket name includes the block
    // size to keep the second creation from meeting the first bucket.
    auto stack = cfg.GetMetainfo(ctx, *ident);
    ASSERT_EQ(stack.has_value(), c.ok) << c.block_size << (stack ? "" : stack.error().Message());
    if (!c.ok) {
      EXPECT_EQ(stack.error().Message(),
                "Uplink configuration error: EncryptionBlockSize must be a multiple of ErasureShareSize * RS "
                "MinThreshold");
    } else {
      // The stack reaches the satellite: a bucket made through it reads back.
      ASSERT_TRUE(stack->metainfo->CreateBucket(ctx, "b" + std::to_string(c.block_size), std::nullopt).has_value());
      EXPECT_TRUE(stack->metainfo->GetBucket(ctx, "b" + std::to_string(c.block_size)).has_value());
    }
  }
}

}  // namespace
}  // namespace kuvra::uplink
