// Overwrites on a local network: the old object's pointers are gone before
// the new upload commits, its pieces are deleted in the background, and a
// piece deletion that lands after the new object was stored leaves the new
// object whole.
#include <gtest/gtest.h>

#include "pkg/pb/ids.h"
#include "pkg/storage/streams/store.h"
#include "testing/storagestack/storagestack.h"

namespace kuvra::pkg::storage::streams {
namespace {

namespace storagestack = ::kuvra::testing::storagestack;

std::string Pattern(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(seed + i * 13 % 97);
  return s;
}

class OverwriteTest : public storagestack::StackTest {
 protected:
  storagestack::Options StackOptions() const override {
    return {.rs = {.min_req = 2, .total = 6, .repair_threshold = 4, .success_threshold = 6, .erasure_share_size = 64},
            .inline_threshold = 100,
            .storage_nodes = 6,
            .segment_size = kSegmentSize,
            .block_size = 64,
            .root_key = storagestack::KeyWith(0, 3)};
  }
  void SetUp() override {
    StackTest::SetUp();
    if (HasFatalFailure()) return;
    net_ = stack_->net.get();
    mi_ = stack_->metainfo;
    key_ = stack_->root_key;
    store_ = stack_->streams;
  }

  // The pieces (node, piece ID) that the pointers of bkt/obj name.
  std::vector<std::pair<NodeID, PieceID>> PiecesOfTheObject() {
    auto enc = EncryptAfterBucket("bkt/obj", Cipher::AESGCM, *key_);
    EXPECT_TRUE(enc.has_value());
    const std::string path = enc->substr(4);
    std::vector<std::pair<NodeID, PieceID>> out;
    for (int64_t index : {int64_t{0}, int64_t{1}, int64_t{-1}}) {
      auto p = mi_->SegmentInfo(ctx_, "bkt", path, index);
      EXPECT_TRUE(p.has_value() && p->has_value()) << index;
      if (!p || !*p) continue;
      for (const auto& piece : (*p)->remote().remote_pieces()) {
        out.emplace_back(pb::IDOf<NodeID>(piece.node_id()), pb::IDOf<PieceID>(piece.hash().piece_id()));
      }
    }
    return out;
  }

  // How many of pieces the nodes hold.
  size_t Held(const std::vector<std::pair<NodeID, PieceID>>& pieces) {
    size_t n = 0;
    for (const auto& [node, id] : pieces) n += net_->Node(node) && net_->Node(node)->HasPiece(id) ? 1 : 0;
    return n;
  }

  std::string ReadAll() { return ReadRange(*store_, "bkt/obj", Cipher::AESGCM, 0, -1); }

  static constexpr int64_t kSegmentSize = 1000;
  testnet::Network* net_ = nullptr;
  std::shared_ptr<uplink::metainfo::Client> mi_;
  std::shared_ptr<const Key> key_;
  std::shared_ptr<Store> store_;
};

TEST_F(OverwriteTest, OldPiecesGoInTheBackgroundAndNeverTakeTheNewObject) {
  const std::string v1 = Pattern(2500, 'a'), v2 = Pattern(2400, 'k');
  io::BytesReader r1(v1);
  ASSERT_TRUE(store_->Put(ctx_, "bkt/obj", Cipher::AESGCM, r1, "", Time()).has_value());
  ASSERT_TRUE(segments::WaitForDeletes(std::chrono::seconds(10)));
  const auto old_pieces = PiecesOfTheObject();
  ASSERT_GE(old_pieces.size(), 3u * 4u);
  ASSERT_EQ(Held(old_pieces), old_pieces.size());

  // The old pieces' deletions are slow, so they land after the new object
  // is committed under the same segment keys.
  for (const auto& node : net_->StorageNodes()) node->Fault().delete_delay_ms = 3000;
  io::BytesReader r2(v2);
  ASSERT_TRUE(store_->Put(ctx_, "bkt/obj", Cipher::AESGCM, r2, "", Time()).has_value());
  const auto new_pieces = PiecesOfTheObject();
  // Deleting the old pieces did not hold up the PUT: some are still there.
  EXPECT_GT(Held(old_pieces), 0u);
  EXPECT_EQ(ReadAll(), v2);

  ASSERT_TRUE(segments::WaitForDeletes(std::chrono::seconds(20)));
  EXPECT_EQ(Held(old_pieces), 0u);                  // every old piece went
  EXPECT_EQ(Held(new_pieces), new_pieces.size());  // none of the new ones
  EXPECT_EQ(ReadAll(), v2);
  for (const auto& node : net_->StorageNodes()) node->Fault().delete_delay_ms = 0;
}

// Piece deletions that outlive their deadline are cancelled; the object's
// pointers were removed all the same.
TEST_F(OverwriteTest, PieceDeletionsEndAtTheirDeadline) {
  const auto saved = segments::CurrentDeleteOptions();
  auto options = saved;
  options.timeout = std::chrono::milliseconds(200);
  segments::ConfigureDeletes(options);
  io::BytesReader r(Pattern(2500, 'q'));
  ASSERT_TRUE(store_->Put(ctx_, "bkt/obj", Cipher::AESGCM, r, "", Time()).has_value());
  ASSERT_TRUE(segments::WaitForDeletes(std::chrono::seconds(10)));
  const auto pieces = PiecesOfTheObject();

  for (const auto& node : net_->StorageNodes()) node->Fault().delete_delay_ms = 5000;
  EXPECT_FALSE(store_->Delete(ctx_, "bkt/obj", Cipher::AESGCM));
  auto gone = store_->Meta(ctx_, "bkt/obj", Cipher::AESGCM);
  EXPECT_FALSE(gone.has_value());
  // Well before the nodes' delay: the deadline ended every deletion.
  EXPECT_TRUE(segments::WaitForDeletes(std::chrono::seconds(3)));
  EXPECT_EQ(Held(pieces), pieces.size());
  for (const auto& node : net_->StorageNodes()) node->Fault().delete_delay_ms = 0;
  segments::ConfigureDeletes(saved);
}

// A replacing upload whose body breaks off before its first segment is read
// leaves the old object whole: the old object is deleted only once the new
// one's first segment has been read to its end.
TEST_F(OverwriteTest, AFailedReplacementLeavesTheOldObject) {
  const std::string v1 = Pattern(2500, 'a');
  io::BytesReader r1(v1);
  ASSERT_TRUE(store_->Put(ctx_, "bkt/obj", Cipher::AESGCM, r1, "", Time()).has_value());
  ASSERT_TRUE(segments::WaitForDeletes(std::chrono::seconds(10)));
  const auto pieces = PiecesOfTheObject();

  // Bytes the new body delivers before it breaks off: within the inline
  // threshold, within the first remote segment, at its very end.
  for (size_t delivered : {size_t{50}, size_t{600}, size_t{kSegmentSize}}) {
    SCOPED_TRACE(delivered);
    storagestack::DataThenReader body(Pattern(delivered, 'k'), Error::New("client went away"), 100);
    EXPECT_FALSE(store_->Put(ctx_, "bkt/obj", Cipher::AESGCM, body, "", Time()).has_value());
    ASSERT_TRUE(segments::WaitForDeletes(std::chrono::seconds(10)));
    EXPECT_EQ(ReadAll(), v1);
    EXPECT_EQ(Held(pieces), pieces.size());
  }
}

}  // namespace
}  // namespace kuvra::pkg::storage::streams
