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

kuvra::Error CheckRange(std::string_view key, int64_t v, int64_t lo, int64_t hi) {
  if (v >= lo && v <= hi) return {};
  return Error.Newf("{} is {}: out of range [{}, {}]", key, v, lo, hi);
}

Result<MetainfoStack> BuildStack(const Context& ctx, const Config& c, const pkg::identity::FullIdentity& identity) {
  KUVRA_RETURN_IF_ERROR(c.Validate());
  KUVRA_ASSIGN_OR_RETURN(auto opts, pkg::peertls::tlsopts::Options::NewOptions(identity, c.TLS));
  auto tc = pkg::transport::NewClientWithTimeout(opts, c.Client.Timeout);
  if (c.Client.SatelliteAddr.empty()) return kuvra::Error::New("satellite address not specified");
  auto mi = metainfo::NewClient(ctx, tc, c.Client.SatelliteAddr, c.Client.APIKey);
  if (!mi) return Error.Newf("failed to connect to metainfo service: {}", mi.error());
  auto ec = pkg::storage::ec::NewClient(tc, c.RS.MaxBufferMem.Int64());
  auto scheme = pkg::eestream::NewRSSchemeFor(c.RS.MinThreshold, c.RS.MaxThreshold, c.RS.ErasureShareSize.Int32());
  if (!scheme) return Error.Newf("failed to create erasure coding client: {}", scheme.error());
  auto strategy = pkg::eestream::NewRedundancyStrategy(*scheme, c.RS.RepairThreshold, c.RS.SuccessThreshold);
  if (!strategy) return Error.Newf("failed to create redundancy strategy: {}", strategy.error());
  auto maxEnc = pkg::encryption::CalcEncryptedSize(c.Client.SegmentSize.Int64(), c.GetEncryptionScheme());
  if (!maxEnc) return Error.Newf("failed to calculate max encrypted segment size: {}", maxEnc.error());
  auto segments = pkg::storage::segments::NewSegmentStore(*mi, ec, *strategy, c.Client.MaxInlineSize.Int64(), *maxEnc);
  const int64_t blockSize = c.Enc.BlockSize.Int64();
  const int64_t stripe = c.RS.ErasureShareSize.Int64() * static_cast<int64_t>(c.RS.MinThreshold);
  if (blockSize <= 0 || stripe % blockSize != 0) {
    return Error.New("EncryptionBlockSize must be a multiple of ErasureShareSize * RS MinThreshold");
  }
  auto key = std::make_shared<const Key>(RootKeyFromPassphrase(c.Enc.Key));
  auto streams = pkg::storage::streams::NewStreamStore(segments, c.Client.SegmentSize.Int64(), key,
                                                       static_cast<int>(blockSize),
                                                       static_cast<Cipher>(static_cast<uint8_t>(c.Enc.DataType)));
  if (!streams) return Error.Newf("failed to create stream store: {}", streams.error());
  auto buckets = pkg::storage::buckets::NewStore(
      *streams, {static_cast<Cipher>(static_cast<uint8_t>(c.Enc.PathType)),
                 static_cast<Cipher>(static_cast<uint8_t>(c.Enc.DataType))});
  auto db = pkg::metainfo::kvmetainfo::New(*mi, buckets, *streams, segments, key, c.Enc.BlockSize.Int32(), *strategy,
                                           c.Client.SegmentSize.Int64());
  return MetainfoStack{db, *streams};
}

}  // namespace

kuvra::Error Config::Validate() const {
  constexpr int64_t kInt16Max = INT16_MAX;
  const struct {
    std::string_view key;
    int64_t value, lo, hi;
  } checks[] = {
      {"client.max-inline-size", Client.MaxInlineSize.Int64(), 0, INT64_MAX},
      {"client.segment-size", Client.SegmentSize.Int64(), 1, INT64_MAX},
      {"client.timeout", Client.Timeout.count(), 0, INT64_MAX},
      {"client.delete-timeout", Client.DeleteTimeout.count(), 0, INT64_MAX},
      {"rs.max-buffer-mem", RS.MaxBufferMem.Int64(), 0, INT64_MAX},
      {"rs.erasure-share-size", RS.ErasureShareSize.Int64(), 1, kMaxShareOrBlockSize},
      {"rs.min-threshold", RS.MinThreshold, 0, kInt16Max},
      {"rs.repair-threshold", RS.RepairThreshold, 0, kInt16Max},
      {"rs.success-threshold", RS.SuccessThreshold, 0, kInt16Max},
      {"rs.max-threshold", RS.MaxThreshold, 0, kInt16Max},
      {"enc.block-size", Enc.BlockSize.Int64(), 1, kMaxShareOrBlockSize},
      {"enc.data-type", Enc.DataType, 0, static_cast<int64_t>(Cipher::SecretBox)},
      {"enc.path-type", Enc.PathType, 0, static_cast<int64_t>(Cipher::SecretBox)},
  };
  for (const auto& c : checks) KUVRA_RETURN_IF_ERROR(CheckRange(c.key, c.value, c.lo, c.hi));
  return {};
}

RedundancyScheme Config::GetRedundancyScheme() const {
  return RedundancyScheme{RedundancyAlgorithm::ReedSolomon,
                          0,
                          static_cast<int16_t>(RS.MinThreshold),
                          static_cast<int16_t>(RS.RepairThreshold),
                          static_cast<int16_t>(RS.SuccessThreshold),
                          static_cast<int16_t>(RS.MaxThreshold)};
}

EncryptionScheme Config::GetEncryptionScheme() const {
  return EncryptionScheme{static_cast<Cipher>(static_cast<uint8_t>(Enc.DataType)), Enc.BlockSize.Int32()};
}

Result<MetainfoStack> Config::GetMetainfo(const Context& ctx, const pkg::identity::FullIdentity& identity) const {
  return mon.Trace("GetMetainfo", ctx, [&](const Context& ctx) -> Result<MetainfoStack> {
    return BuildStack(ctx, *this, identity);
  });
}

Key RootKeyFromPassphrase(std::string_view passphrase) {
  Key key;
  std::copy_n(passphrase.begin(), std::min(passphrase.size(), KeySize), key.Raw().begin());
  return key;
}

}  // namespace kuvra::uplink
