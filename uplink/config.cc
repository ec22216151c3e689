/*
 * Turns the client's configuration record into a working object-store stack. GetMetainfo runs
 * BuildStack inside a trace, and BuildStack validates the record, connects to the satellite, and
 * then layers segments, streams, buckets and the metadata database on top of each other, returning
 * at the first step that fails. Validate has to come first, because the later steps and the two
 * scheme getters cast settings to narrower types.
 */
#include "uplink/config.h"

#include "pkg/eestream/rs.h"
#include "pkg/encryption/encryption.h"
#include "pkg/metainfo/kvmetainfo/kvmetainfo.h"
#include "pkg/storage/buckets/store.h"
#include "pkg/storage/ec/client.h"
#include "pkg/storage/segments/store.h"
#include "pkg/transport/transport.h"
#include "platform/metrics/metrics.h"
#include "uplink/metainfo/client.h"

namespace kuvra::uplink {
namespace {

metrics::Scope& mon = metrics::Package("uplink");

// Largest share and block sizes a stored segment may name (the read side
// refuses larger ones, so nothing larger is written either).
constexpr int64_t kMaxShareOrBlockSize = pkg::storage::streams::kMaxEncryptionBlockSize;

// Both bounds are inclusive. The message carries the key, value and range, so a user can find the
// setting at fault.
kuvra::Error CheckRange(std::string_view key, int64_t v, int64_t lo, int64_t hi) {
  if (v >= lo && v <= hi) return {};
  return kUplinkConfigError.Newf("{} is {}: out of range [{}, {}]", key, v, lo, hi);
}

Result<MetainfoStack> BuildStack(const Context& ctx, const Config& c, const pkg::identity::FullIdentity& identity) {
  KUVRA_RETURN_IF_ERROR(c.Validate());
  KUVRA_ASSIGN_OR_RETURN(auto opts, pkg::peertls::tlsopts::Options::NewOptions(identity, c.tls));
  // This one client, with its request timeout, serves both the metainfo connection and the
  // erasure-coding client.
  auto tc = pkg::transport::NewClientWithTimeout(opts, c.client.timeout);
  if (c.client.satellite_addr.empty()) return kuvra::Error::New("satellite address not specified");
  auto mi = metainfo::NewClient(ctx, tc, c.client.satellite_addr, c.client.api_key);
  if (!mi) return kUplinkConfigError.Newf("failed to connect to metainfo service: {}", mi.error());
  auto ec = pkg::storage::ec::NewClient(tc, c.rs.max_buffer_mem.Int64());
  auto scheme = pkg::eestream::NewRSSchemeFor(c.rs.min_threshold, c.rs.max_threshold, c.rs.erasure_share_size.Int32());
  if (!scheme) return kUplinkConfigError.Newf("failed to create erasure coding client: {}", scheme.error());
  auto strategy = pkg::eestream::NewRedundancyStrategy(*scheme, c.rs.repair_threshold, c.rs.success_threshold);
  if (!strategy) return kUplinkConfigError.Newf("failed to create redundancy strategy: {}", strategy.error());
  // Encryption can make a segment larger, so the segment store is given the encrypted size of a
  // full segment and not the plain segment size.
  auto max_enc = pkg::encryption::CalcEncryptedSize(c.client.segment_size.Int64(), c.GetEncryptionScheme());
  if (!max_enc) return kUplinkConfigError.Newf("failed to calculate max encrypted segment size: {}", max_enc.error());
  auto segments = pkg::storage::segments::NewSegmentStore(*mi, ec, *strategy, c.client.max_inline_size.Int64(), *max_enc);
  const int64_t block_size = c.enc.block_size.Int64();
  // A stripe is one share from each of the min_threshold pieces, computed in 64 bits: the largest
  // values Validate admits, 16777216 * 32767, do not fit in 32.
  const int64_t stripe = c.rs.erasure_share_size.Int64() * static_cast<int64_t>(c.rs.min_threshold);
  // A stripe must hold a whole number of encryption blocks. With 1024-byte shares and a threshold
  // of 4 the stripe is 4096: a block of 2048 fits twice, while 3000 leaves 1096 over and is
  // refused. The test for a positive size stands first because a remainder by zero is undefined.
  if (block_size <= 0 || stripe % block_size != 0) {
    return kUplinkConfigError.New("EncryptionBlockSize must be a multiple of ErasureShareSize * RS MinThreshold");
  }
  // The stream store and the metadata database share this one root key.
  auto key = std::make_shared<const Key>(RootKeyFromPassphrase(c.enc.key));
  auto streams = pkg::storage::streams::NewStreamStore(segments, c.client.segment_size.Int64(), key,
                                                       static_cast<int>(block_size),
                                                       static_cast<Cipher>(static_cast<uint8_t>(c.enc.data_type)));
  if (!streams) return kUplinkConfigError.Newf("failed to create stream store: {}", streams.error());
  // Buckets take the path cipher first and the data cipher second; both have the same type, so the
  // compiler would not notice a swap.
  auto buckets = pkg::storage::buckets::NewStore(
      *streams, {static_cast<Cipher>(static_cast<uint8_t>(c.enc.path_type)),
                 static_cast<Cipher>(static_cast<uint8_t>(c.enc.data_type))});
  auto db = pkg::metainfo::kvmetainfo::New(*mi, buckets, *streams, segments, key, c.enc.block_size.Int32(), *strategy,
                                           c.client.segment_size.Int64());
  return MetainfoStack{db, *streams};
}

}  // namespace

kuvra::Error Config::Validate() const {
  constexpr int64_t kInt16Max = INT16_MAX;
  // Every value is widened to int64_t so that one check serves all rows. A row with INT64_MAX as
  // its upper bound can fail only at the lower one: an inline size of 0 passes, a segment size of
  // 0 does not.
  const struct {
    std::string_view key;
    int64_t value, lo, hi;
  } checks[] = {
      {"client.max-inline-size", client.max_inline_size.Int64(), 0, INT64_MAX},
      {"client.segment-size", client.segment_size.Int64(), 1, INT64_MAX},
      {"client.timeout", client.timeout.count(), 0, INT64_MAX},
      {"client.delete-timeout", client.delete_timeout.count(), 0, INT64_MAX},
      {"rs.max-buffer-mem", rs.max_buffer_mem.Int64(), 0, INT64_MAX},
      {"rs.erasure-share-size", rs.erasure_share_size.Int64(), 1, kMaxShareOrBlockSize},
      {"rs.min-threshold", rs.min_threshold, 0, kInt16Max},
      {"rs.repair-threshold", rs.repair_threshold, 0, kInt16Max},
      {"rs.success-threshold", rs.success_threshold, 0, kInt16Max},
      {"rs.max-threshold", rs.max_threshold, 0, kInt16Max},
      {"enc.block-size", enc.block_size.Int64(), 1, kMaxShareOrBlockSize},
      {"enc.data-type", enc.data_type, 0, static_cast<int64_t>(Cipher::SecretBox)},
      {"enc.path-type", enc.path_type, 0, static_cast<int64_t>(Cipher::SecretBox)},
  };
  // Rows are checked in table order and the first failure is returned, so a record with several
  // bad settings reports one at a time.
  for (const auto& c : checks) KUVRA_RETURN_IF_ERROR(CheckRange(c.key, c.value, c.lo, c.hi));
  return {};
}

// The casts check nothing themselves: a threshold of 65537 would come out as 1. Call Validate
// before relying on the result.
RedundancyScheme Config::GetRedundancyScheme() const {
  return RedundancyScheme{RedundancyAlgorithm::ReedSolomon,
                          0,
                          static_cast<int16_t>(rs.min_threshold),
                          static_cast<int16_t>(rs.repair_threshold),
                          static_cast<int16_t>(rs.success_threshold),
                          static_cast<int16_t>(rs.max_threshold)};
}

EncryptionScheme Config::GetEncryptionScheme() const {
  return EncryptionScheme{static_cast<Cipher>(static_cast<uint8_t>(enc.data_type)), enc.block_size.Int32()};
}

Result<MetainfoStack> Config::GetMetainfo(const Context& ctx, const pkg::identity::FullIdentity& identity) const {
  return mon.Trace("GetMetainfo", ctx, [&](const Context& ctx) -> Result<MetainfoStack> {
    return BuildStack(ctx, *this, identity);
  });
}

Key RootKeyFromPassphrase(std::string_view passphrase) {
  Key key;
  // The shorter of the two lengths bounds the copy, so a short passphrase is not read past its end
  // and a long one does not overrun the key.
  std::copy_n(passphrase.begin(), std::min(passphrase.size(), kKeySize), key.Raw().begin());
  return key;
}

}  // namespace kuvra::uplink
