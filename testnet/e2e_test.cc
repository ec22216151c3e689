// The gateway's own segment store, satellite client and erasure-code client
// against the test network: what the network answers must be what the
// gateway's data path can use.
#include <gtest/gtest.h>

#include "pkg/eestream/rs.h"
#include "pkg/pb/ids.h"
#include "pkg/peertls/tlsopts/options.h"
#include "pkg/storage/ec/client.h"
#include "pkg/storage/segments/store.h"
#include "pkg/storage/streams/store.h"
#include "testnet/network_fixture.h"
#include "testnet/testnet.h"
#include "uplink/metainfo/client.h"

namespace kuvra::testnet {
namespace {

namespace segments = pkg::storage::segments;

constexpr const char* kKey = kNetworkKey;

class SegmentStoreTest : public SharedNetworkTest<10> {
 protected:
  void SetUp() override {
    for (const auto& node : net_->StorageNodes()) {
      node->Fault().fail_uploads = false;
      node->Fault().fail_downloads = false;
      node->Fault().delay_ms = 0;
    }
    auto ident = LoadOrCreateIdentity("");
    ASSERT_TRUE(ident);
    pkg::peertls::tlsopts::Config tls_config;
    tls_config.revocation_db_url.clear();
    tls_config.extensions.revocation = false;
    auto tls = pkg::peertls::tlsopts::Options::NewOptions(*ident, tls_config);
    ASSERT_TRUE(tls) << tls.error().Message();
    auto tc = pkg::transport::NewClientWithTimeouts(*tls, {std::chrono::seconds(5), std::chrono::seconds(10)});
    std::string pinned = net_->Satellite().ID().String() + "@" + net_->Satellite().Address();
    auto metainfo = uplink::metainfo::NewClient(Context(), tc, pinned, kKey);
    ASSERT_TRUE(metainfo) << metainfo.error().Message();
    auto scheme = pkg::eestream::NewRSSchemeFor(4, 10, 256);
    ASSERT_TRUE(scheme) << scheme.error().Message();
    auto rs = pkg::eestream::NewRedundancyStrategy(*scheme, 6, 8);
    ASSERT_TRUE(rs) << rs.error().Message();
    store_ = segments::NewSegmentStore(*metainfo, pkg::storage::ec::NewClient(tc, 4 << 20), *rs, 1024, 1 << 20);
  }

  Result<segments::Meta> Put(const std::string& path, const std::string& data) {
    io::BytesReader reader(data);
    return store_->Put(Context(), reader, Time(), [&]() -> Result<segments::SegmentInfo> {
      return segments::SegmentInfo{path, "metadata of " + path};
    });
  }

  // The segment's bytes; a failed piece download shows only in the error of
  // Close, which clean_close says not to expect.
  std::string Read(const std::string& path, int64_t offset = 0, int64_t length = -1, bool clean_close = true) {
    auto got = store_->Get(Context(), path);
    EXPECT_TRUE(got) << got.error().Message();
    if (!got) return {};
    if (length < 0) length = got->ranger->Size() - offset;
    auto reader = got->ranger->Range(Context(), offset, length);
    EXPECT_TRUE(reader) << reader.error().Message();
    if (!reader) return {};
    auto bytes = io::ReadAll(**reader);
    kuvra::Error close = (*reader)->Close();
    if (clean_close) {
      EXPECT_FALSE(close) << close.Message();
    }
    EXPECT_TRUE(bytes) << bytes.error().Message();
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
  }

  // Whether the nodes hold each piece that the stored pointer names, and
  // how many pieces it names.
  static std::pair<int, int> PiecesHeld(const std::string& bucket, const std::string& path) {
    auto pointer = net_->Satellite().Pointers().Get({bucket, path, -1});
    EXPECT_TRUE(pointer) << pointer.error().Message();
    if (!pointer) return {0, 0};
    PieceID root = pkg::pb::IDOf<PieceID>(pointer->remote().root_piece_id());
    int held = 0;
    for (const auto& piece : pointer->remote().remote_pieces()) {
      NodeID id = pkg::pb::IDOf<NodeID>(piece.node_id());
      held += net_->Node(id)->HasPiece(root.Derive(id));
    }
    return {held, pointer->remote().remote_pieces_size()};
  }

  std::shared_ptr<segments::Store> store_;
};

std::string Data(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7919) >> 3);
  return s;
}

TEST_F(SegmentStoreTest, RemoteAndInlineSegments) {
  const std::string big = Data(100000), small = "small segment";
  auto put = Put("l/bucket/remote", big);
  ASSERT_TRUE(put) << put.error().Message();
  EXPECT_EQ(put->size, static_cast<int64_t>(big.size()));
  EXPECT_FALSE(put->modified.IsZero());
  ASSERT_TRUE(Put("l/bucket/inline", small));
  auto [held, named] = PiecesHeld("bucket", "remote");
  EXPECT_GE(named, 8);  // at least the success threshold
  EXPECT_EQ(held, named);
  auto pointer = net_->Satellite().Pointers().Get({"bucket", "remote", -1});
  ASSERT_TRUE(pointer);

  EXPECT_EQ(Read("l/bucket/remote"), big);
  EXPECT_EQ(Read("l/bucket/remote", 30000, 1000), big.substr(30000, 1000));
  EXPECT_EQ(Read("l/bucket/inline"), small);
  auto meta = store_->Meta(Context(), "l/bucket/remote");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->data, "metadata of l/bucket/remote");

  auto list = store_->List(Context(), "l/bucket", "", "", false, 0, 0xFFFFFFFF);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->items.size(), 2u);
  EXPECT_EQ(list->items[0].path, "inline");
  EXPECT_EQ(list->items[1].path, "remote");
  EXPECT_EQ(list->items[1].meta.size, static_cast<int64_t>(big.size()));

  ASSERT_FALSE(store_->Delete(Context(), "l/bucket/remote"));
  ASSERT_FALSE(store_->Delete(Context(), "l/bucket/inline"));
  // Pieces are deleted in the background.
  ASSERT_TRUE(pkg::storage::segments::WaitForDeletes(std::chrono::seconds(10)));
  PieceID root = pkg::pb::IDOf<PieceID>(pointer->remote().root_piece_id());
  for (const auto& piece : pointer->remote().remote_pieces()) {
    NodeID id = pkg::pb::IDOf<NodeID>(piece.node_id());
    EXPECT_FALSE(net_->Node(id)->HasPiece(root.Derive(id)));
  }
  EXPECT_FALSE(store_->Get(Context(), "l/bucket/remote"));
}

TEST_F(SegmentStoreTest, SurvivesFailingNodes) {
  const std::string data = Data(50000);
  // Two nodes refuse uploads: eight pieces still reach the success threshold.
  net_->StorageNodes()[0]->Fault().fail_uploads = true;
  net_->StorageNodes()[1]->Fault().fail_uploads = true;
  ASSERT_TRUE(Put("l/bucket/degraded", data));
  // The store reads from a random subset of the pieces a little larger than
  // needed, so one failing node among them is made up for.
  net_->StorageNodes()[2]->Fault().fail_downloads = true;
  EXPECT_EQ(Read("l/bucket/degraded", 0, -1, false), data);
  net_->StorageNodes()[2]->Fault().fail_downloads = false;
  EXPECT_FALSE(store_->Delete(Context(), "l/bucket/degraded"));
}

// An object of several segments read in full while one node fails every
// download: each segment is decoded from the pieces left, and a segment the
// decoder finished with a failed piece does not cut the object's read off.
TEST_F(SegmentStoreTest, ObjectOfSeveralSegmentsReadsPastAFailedNode) {
  std::array<uint8_t, 32> raw{};
  raw[0] = 7;
  auto streams = pkg::storage::streams::NewStreamStore(store_, 40000, std::make_shared<const Key>(raw), 1024,
                                                       Cipher::AESGCM);
  ASSERT_TRUE(streams);
  const std::string data = Data(130000);  // three full segments and a short last one
  io::BytesReader r(data);
  auto put = (*streams)->Put(Context(), "bucket/several", Cipher::AESGCM, r, "", Time());
  ASSERT_TRUE(put) << put.error().Message();
  net_->StorageNodes()[3]->Fault().fail_downloads = true;
  for (int i = 0; i < 10; i++) {  // the pieces read are chosen at random each time
    auto got = (*streams)->Get(Context(), "bucket/several", Cipher::AESGCM);
    ASSERT_TRUE(got) << got.error().Message();
    auto rc = got->ranger->Range(Context(), 0, got->ranger->Size());
    ASSERT_TRUE(rc) << rc.error().Message();
    auto all = io::ReadAll(**rc);
    (void)(*rc)->Close();  // the last segment's close may report the failed piece
    ASSERT_TRUE(all) << "read " << i << ": " << all.error().Message();
    EXPECT_EQ(std::string(all->begin(), all->end()), data) << "read " << i;
  }
  net_->StorageNodes()[3]->Fault().fail_downloads = false;
}

}  // namespace
}  // namespace kuvra::testnet
