/*
 * Drives the satellite with real RPCs from a test client on a network with six storage nodes, then
 * tests the pointer database directly on a test store. Tests that change stored segments work
 * under paths or buckets of their own, since the satellite they reach belongs to the fixture's
 * network. A remote segment goes through a fixed order: create to get signed limits, upload the
 * pieces to the nodes, commit with the original limits and the node-signed hashes, then download
 * or delete with newly issued limits. The tables of bad requests start from a valid request and
 * break it in one way per case, so that a refusal can be traced to that change.
 */
#include "testnet/satellite.h"

#include <set>

#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>

#include "pkg/pb/ids.h"
#include "pkg/pb/rpc.h"
#include "storage/teststore/teststore.h"
#include "testnet/test_uplink.h"
#include "testnet/network_fixture.h"
#include "testnet/testnet.h"

namespace kuvra::testnet {
namespace {

namespace pb = pkg::pb;
using grpc::StatusCode;

constexpr const char* kKey = kNetworkKey;

::pointerdb::RedundancyScheme Scheme(int k, int r, int o, int n, int share = 256) {
  ::pointerdb::RedundancyScheme rs;
  // Counts of a valid scheme rise from k to n, as in (2, 3, 4, 5); some refusal cases break that
  // order on purpose. The share size is in bytes, so a stripe holds k * share bytes of data: 2 *
  // 256 = 512 with the default.
  rs.set_min_req(k);
  rs.set_repair_threshold(r);
  rs.set_success_threshold(o);
  rs.set_total(n);
  rs.set_erasure_share_size(share);
  return rs;
}

::metainfo::SegmentWriteRequest WriteRequest(const ::pointerdb::RedundancyScheme& rs, int64_t max = 4096) {
  ::metainfo::SegmentWriteRequest req;
  // The path stays unset and the segment index is -1 because CreateSegment refuses a request that
  // names a path or index 0. The default maximum of 4096 bytes is also what the oversized commit
  // case, with 4097, is measured against.
  req.set_bucket("bucket");
  req.set_segment(-1);
  *req.mutable_redundancy() = rs;
  req.set_max_encrypted_segment_size(max);
  return req;
}

// R needs a conversion to bool that is true on success and an error() that is read just on
// failure. Folding both outcomes into a status code lets a test state the expected refusal in one
// comparison, and an unexpected success shows up as OK.
template <typename R>
StatusCode CodeOf(const R& r) {
  return r ? StatusCode::OK : pb::StatusCodeOf(r.error());
}

// The network comes from the base class as net_. Six nodes are enough for the usual five-share
// scheme and too few for the nine-share one, which the tests on missing slots depend on; changing
// the number changes their expected values.
class SatelliteTest : public SharedNetworkTest<6> {
 protected:
  // Runs before each test, so every test has its own client. A failed ASSERT here makes GoogleTest
  // skip the test body, which is why the bodies use up_ without checking it.
  void SetUp() override {
    auto up = TestUplink::New(net_->Satellite().Address(), kKey);
    ASSERT_TRUE(up) << up.error().Message();
    up_ = std::move(*up);
  }

  // A remote segment uploaded to every limit of a CreateSegment answer and
  // the commit request for it (not sent).
  struct Uploaded {
    ::metainfo::SegmentWriteResponse created;
    ::metainfo::SegmentCommitRequest commit;
    std::vector<std::string> pieces;  // data per piece number
  };
  // Uses EXPECT and early exits because ASSERT can't be used in a function that returns a value.
  // After a failure the result may therefore be partly filled, so callers must check the number of
  // remote pieces before relying on it.
  Uploaded UploadSegment(const std::string& path, const ::pointerdb::RedundancyScheme& rs) {
    Uploaded u;
    auto created = up_->Metainfo().CreateSegment(Context(), WriteRequest(rs));
    EXPECT_TRUE(created) << created.error().Message();
    if (!created) return u;
    u.created = *created;
    u.commit.set_bucket("bucket");
    u.commit.set_path(path);
    u.commit.set_segment(-1);
    ::pointerdb::Pointer* p = u.commit.mutable_pointer();
    p->set_type(::pointerdb::Pointer_DataType_REMOTE);
    // Has to stay within the 4096 bytes that WriteRequest asks for. It is not tied to the uploaded
    // data: the pieces are short texts, 18 bytes for "remote/obj piece 0", not shares of a
    // 1000-byte segment.
    p->set_segment_size(1000);
    p->set_metadata("meta");
    *p->mutable_remote()->mutable_redundancy() = rs;
    // Ties the commit to the upload that CreateSegment issued; with another root piece ID the
    // satellite finds no such upload and answers FAILED_PRECONDITION.
    p->mutable_remote()->set_root_piece_id(created->root_piece_id());
    for (int i = 0; i < created->addressed_limits_size(); ++i) {
      const auto& entry = created->addressed_limits(i);
      *u.commit.add_original_limits() = entry.limit();
      // The limit and the data are recorded before the check for an empty slot, so that index i
      // remains the piece number in both lists even when a slot got no node.
      u.pieces.push_back(path + " piece " + std::to_string(i));
      if (!entry.has_limit()) continue;
      auto hash = up_->Upload(entry, u.pieces.back());
      EXPECT_TRUE(hash) << hash.error().Message();
      if (!hash) continue;
      ::pointerdb::RemotePiece* piece = p->mutable_remote()->add_remote_pieces();
      // Slots are visited in rising order, which gives the ascending piece numbers that a commit
      // must have. Skipped slots leave gaps, not renumbered pieces.
      piece->set_piece_num(i);
      piece->set_node_id(entry.limit().storage_node_id());
      *piece->mutable_hash() = *hash;
    }
    return u;
  }

  std::unique_ptr<TestUplink> up_;
};

TEST_F(SatelliteTest, APIKeyIsRequiredOnEveryCall) {
  // Covers a wrong key and a missing one. The requests name nothing that was stored, so the
  // expected code also shows that the key is judged before the lookup, which would give NOT_FOUND.
  for (std::string key : {"wrong-key", ""}) {
    SCOPED_TRACE(key);
    // An empty key: a client that sends no key at all.
    auto other = TestUplink::New(net_->Satellite().Address(), key);
    // Making the client succeeds even with a bad key; the refusal comes with each call.
    ASSERT_TRUE(other) << other.error().Message();
    auto& m = (*other)->Metainfo();
    ::metainfo::SegmentInfoRequest info;
    info.set_bucket("bucket");
    info.set_segment(-1);
    ::metainfo::SegmentDownloadRequest down;
    down.set_bucket("bucket");
    down.set_segment(-1);
    ::metainfo::SegmentDeleteRequest del;
    del.set_bucket("bucket");
    del.set_segment(-1);
    ::metainfo::SegmentCommitRequest commit;
    commit.set_bucket("bucket");
    commit.set_segment(-1);
    // In protobuf, calling the mutable accessor is enough to make the field present, so this
    // commit carries an empty pointer instead of none.
    commit.mutable_pointer();
    EXPECT_EQ(CodeOf(m.CreateSegment(Context(), WriteRequest(Scheme(2, 3, 4, 5)))), StatusCode::UNAUTHENTICATED);
    EXPECT_EQ(CodeOf(m.CommitSegment(Context(), commit)), StatusCode::UNAUTHENTICATED);
    EXPECT_EQ(CodeOf(m.SegmentInfo(Context(), info)), StatusCode::UNAUTHENTICATED);
    EXPECT_EQ(CodeOf(m.DownloadSegment(Context(), down)), StatusCode::UNAUTHENTICATED);
    EXPECT_EQ(CodeOf(m.DeleteSegment(Context(), del)), StatusCode::UNAUTHENTICATED);
    EXPECT_EQ(CodeOf(m.ListSegments(Context(), {})), StatusCode::UNAUTHENTICATED);
  }
}

// The three calls miss in different ways: an unknown path, an index other than -1, and an unknown
// bucket with an empty path, which is the form of a bucket record.
TEST_F(SatelliteTest, AbsentSegmentsAreNotFound) {
  ::metainfo::SegmentInfoRequest info;
  info.set_bucket("bucket");
  info.set_path("missing");
  info.set_segment(-1);
  ::metainfo::SegmentDownloadRequest down;
  down.set_bucket("bucket");
  down.set_path("missing");
  down.set_segment(3);
  ::metainfo::SegmentDeleteRequest del;
  del.set_bucket("no-such-bucket");
  del.set_segment(-1);
  EXPECT_EQ(CodeOf(up_->Metainfo().SegmentInfo(Context(), info)), StatusCode::NOT_FOUND);
  EXPECT_EQ(CodeOf(up_->Metainfo().DownloadSegment(Context(), down)), StatusCode::NOT_FOUND);
  EXPECT_EQ(CodeOf(up_->Metainfo().DeleteSegment(Context(), del)), StatusCode::NOT_FOUND);
}

TEST_F(SatelliteTest, InlineSegmentLifecycle) {
  ::metainfo::SegmentCommitRequest commit;
  commit.set_bucket("bucket");
  commit.set_path("inline/obj");
  commit.set_segment(-1);
  // The pointer's type is left at its default, which the satellite takes as inline. The segment
  // size must equal the data length, 5 for "hello"; a size of 4 is refused in the malformed commit
  // test.
  commit.mutable_pointer()->set_inline_segment("hello");
  commit.mutable_pointer()->set_segment_size(5);
  commit.mutable_pointer()->set_metadata("stream meta");
  auto committed = up_->Metainfo().CommitSegment(Context(), commit);
  ASSERT_TRUE(committed) << committed.error().Message();
  EXPECT_TRUE(committed->pointer().has_creation_date());
  EXPECT_EQ(committed->pointer().inline_segment(), "hello");

  ::metainfo::SegmentInfoRequest info;
  info.set_bucket("bucket");
  info.set_path("inline/obj");
  info.set_segment(-1);
  auto got = up_->Metainfo().SegmentInfo(Context(), info);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->pointer().metadata(), "stream meta");
  // Compares the stored date with the one answered at commit, so a date made anew on each read
  // could not pass once the second has changed.
  EXPECT_EQ(got->pointer().creation_date().seconds(), committed->pointer().creation_date().seconds());

  ::metainfo::SegmentDownloadRequest down;
  down.set_bucket("bucket");
  down.set_path("inline/obj");
  down.set_segment(-1);
  auto downloaded = up_->Metainfo().DownloadSegment(Context(), down);
  ASSERT_TRUE(downloaded);
  // Inline data travels in the pointer itself and lies on no storage node, so there are no pieces
  // to issue limits for. The same holds for the delete answer below.
  EXPECT_EQ(downloaded->addressed_limits_size(), 0);
  EXPECT_EQ(downloaded->pointer().inline_segment(), "hello");

  ::metainfo::SegmentDeleteRequest del;
  del.set_bucket("bucket");
  del.set_path("inline/obj");
  del.set_segment(-1);
  auto deleted = up_->Metainfo().DeleteSegment(Context(), del);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->addressed_limits_size(), 0);
  // Repeats the very request that succeeded above, so NOT_FOUND can be put down to the delete.
  EXPECT_EQ(CodeOf(up_->Metainfo().SegmentInfo(Context(), info)), StatusCode::NOT_FOUND);
}

TEST_F(SatelliteTest, CreateSegmentIssuesSignedLimitsForDistinctNodes) {
  ::pointerdb::RedundancyScheme rs = Scheme(2, 3, 4, 5);
  // The maximum of 10000 bytes sets the least piece size checked below. With stripes of 2 * 256 =
  // 512 bytes, (10000 + 511) / 512 rounds up to 20 stripes, and 20 shares of 256 bytes make 5120
  // bytes per piece.
  auto created = up_->Metainfo().CreateSegment(Context(), WriteRequest(rs, 10000));
  ASSERT_TRUE(created) << created.error().Message();
  ASSERT_EQ(created->addressed_limits_size(), 5);
  ASSERT_EQ(created->root_piece_id().size(), 32u);
  PieceID root = pb::IDOf<PieceID>(created->root_piece_id());
  // Sets drop duplicates, so five entries at the end prove that no node and no serial number was
  // used twice among the five limits.
  std::set<NodeID> nodes;
  std::set<std::string> serials;
  for (const auto& entry : created->addressed_limits()) {
    const ::orders::OrderLimit2& limit = entry.limit();
    NodeID node = pb::IDOf<NodeID>(limit.storage_node_id());
    nodes.insert(node);
    serials.insert(limit.serial_number());
    StorageNode* sn = net_->Node(node);
    // Must be fatal, as the next line dereferences the node.
    ASSERT_NE(sn, nullptr);
    EXPECT_EQ(entry.storage_node_address().address(), sn->Address());
    EXPECT_EQ(pb::IDOf<PieceID>(limit.piece_id()), root.Derive(node));
    EXPECT_EQ(pb::IDOf<NodeID>(limit.uplink_id()), up_->Identity().id);
    EXPECT_EQ(pb::IDOf<NodeID>(limit.satellite_id()), net_->Satellite().ID());
    EXPECT_EQ(limit.action(), ::orders::PUT);
    // A piece of the largest segment fits: 10000 bytes over 2 shares of 256 bytes.
    EXPECT_GE(limit.limit(), (10000 + 511) / 512 * 256);
    // VerifyLimit returns an error that tests false on success. The altered copy below must fail,
    // which shows that the signature covers the byte limit and a client can't raise it.
    EXPECT_FALSE(VerifyLimit(net_->Satellite().Identity().PeerIdentity(), limit));
    ::orders::OrderLimit2 changed = limit;
    changed.set_limit(limit.limit() + 1);
    EXPECT_TRUE(VerifyLimit(net_->Satellite().Identity().PeerIdentity(), changed));
  }
  EXPECT_EQ(nodes.size(), 5u);
  EXPECT_EQ(serials.size(), 5u);
}

TEST_F(SatelliteTest, FewerNodesThanSharesLeaveSlotsWithoutLimits) {
  // Nine shares on six nodes: the answer still has nine entries, so that an entry's position is
  // its piece number, but three of them carry no limit.
  auto created = up_->Metainfo().CreateSegment(Context(), WriteRequest(Scheme(2, 4, 6, 9)));
  ASSERT_TRUE(created) << created.error().Message();
  ASSERT_EQ(created->addressed_limits_size(), 9);
  int with_limit = 0;
  for (const auto& entry : created->addressed_limits()) with_limit += entry.has_limit();
  EXPECT_EQ(with_limit, 6);

  // Here the repair threshold of 7 and the success threshold of 8 both exceed the six nodes, so
  // the upload could not succeed. The request itself is well formed, hence FAILED_PRECONDITION and
  // not INVALID_ARGUMENT.
  auto too_many = up_->Metainfo().CreateSegment(Context(), WriteRequest(Scheme(2, 7, 8, 9)));
  EXPECT_EQ(CodeOf(too_many), StatusCode::FAILED_PRECONDITION);
}

TEST_F(SatelliteTest, MalformedWriteRequestsAreRefused) {
  // The length, share count and size cases go one past their constants, so they follow when a
  // limit changes. In the redundancy cases k = 6 exceeds n = 5, and a repair threshold of 2 lies
  // below k = 3.
  struct Case {
    const char* name;
    std::function<void(::metainfo::SegmentWriteRequest&)> change;
  } cases[] = {
      {"path given", [](auto& r) { r.set_path("p"); }},
      {"segment index given", [](auto& r) { r.set_segment(0); }},
      {"no bucket", [](auto& r) { r.clear_bucket(); }},
      {"long bucket", [](auto& r) { r.set_bucket(std::string(kMaxBucketLength + 1, 'b')); }},
      {"no redundancy", [](auto& r) { r.clear_redundancy(); }},
      {"k above n", [](auto& r) { *r.mutable_redundancy() = Scheme(6, 6, 6, 5); }},
      {"repair below k", [](auto& r) { *r.mutable_redundancy() = Scheme(3, 2, 4, 5); }},
      {"too many shares", [](auto& r) { *r.mutable_redundancy() = Scheme(2, 3, 4, kMaxShares + 1); }},
      {"share size 0", [](auto& r) { r.mutable_redundancy()->set_erasure_share_size(0); }},
      {"negative share size", [](auto& r) { r.mutable_redundancy()->set_erasure_share_size(-1); }},
      {"max size 0", [](auto& r) { r.set_max_encrypted_segment_size(0); }},
      {"huge max size", [](auto& r) { r.set_max_encrypted_segment_size(kMaxSegmentSize + 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::metainfo::SegmentWriteRequest req = WriteRequest(Scheme(2, 3, 4, 5));
    // The request is built anew for each case, so changes don't add up.
    c.change(req);
    EXPECT_EQ(CodeOf(up_->Metainfo().CreateSegment(Context(), req)), StatusCode::INVALID_ARGUMENT);
  }
}

TEST_F(SatelliteTest, RemoteSegmentLifecycle) {
  ::pointerdb::RedundancyScheme rs = Scheme(2, 3, 4, 5);
  Uploaded u = UploadSegment("remote/obj", rs);
  // Stops here if an upload failed, since UploadSegment merely records failures and the counts
  // below assume all five pieces.
  ASSERT_EQ(u.commit.pointer().remote().remote_pieces_size(), 5);
  auto committed = up_->Metainfo().CommitSegment(Context(), u.commit);
  ASSERT_TRUE(committed) << committed.error().Message();
  EXPECT_TRUE(committed->pointer().has_creation_date());
  EXPECT_EQ(committed->pointer().remote().remote_pieces_size(), 5);

  // A second commit of the same upload is refused: it is no longer pending.
  EXPECT_EQ(CodeOf(up_->Metainfo().CommitSegment(Context(), u.commit)), StatusCode::FAILED_PRECONDITION);

  ::metainfo::SegmentDownloadRequest down;
  down.set_bucket("bucket");
  down.set_path("remote/obj");
  down.set_segment(-1);
  auto downloaded = up_->Metainfo().DownloadSegment(Context(), down);
  ASSERT_TRUE(downloaded) << downloaded.error().Message();
  ASSERT_EQ(downloaded->addressed_limits_size(), 5);
  // The test assumes no order for the download limits, so it finds the piece number through the
  // node. That works because the pieces of a segment lie on distinct nodes.
  std::map<NodeID, int> num_of;
  for (const auto& piece : downloaded->pointer().remote().remote_pieces())
    num_of[pb::IDOf<NodeID>(piece.node_id())] = piece.piece_num();
  for (const auto& entry : downloaded->addressed_limits()) {
    EXPECT_EQ(entry.limit().action(), ::orders::GET);
    int num = num_of.at(pb::IDOf<NodeID>(entry.limit().storage_node_id()));
    auto data = up_->Download(entry, 0, static_cast<int64_t>(u.pieces[num].size()));
    ASSERT_TRUE(data) << data.error().Message();
    EXPECT_EQ(*data, u.pieces[num]);
  }

  ::metainfo::SegmentDeleteRequest del;
  del.set_bucket("bucket");
  del.set_path("remote/obj");
  del.set_segment(-1);
  auto deleted = up_->Metainfo().DeleteSegment(Context(), del);
  ASSERT_TRUE(deleted) << deleted.error().Message();
  ASSERT_EQ(deleted->addressed_limits_size(), 5);
  // The satellite has already dropped its pointer by now, but the pieces are still on the nodes.
  // It is the client that removes them, by presenting each DELETE limit to its node.
  for (const auto& entry : deleted->addressed_limits()) {
    EXPECT_EQ(entry.limit().action(), ::orders::DELETE);
    EXPECT_FALSE(up_->Delete(entry));
    StorageNode* sn = net_->Node(pb::IDOf<NodeID>(entry.limit().storage_node_id()));
    EXPECT_FALSE(sn->HasPiece(pb::IDOf<PieceID>(entry.limit().piece_id())));
  }
  ::metainfo::SegmentInfoRequest info;
  info.set_bucket("bucket");
  info.set_path("remote/obj");
  info.set_segment(-1);
  EXPECT_EQ(CodeOf(up_->Metainfo().SegmentInfo(Context(), info)), StatusCode::NOT_FOUND);
}

TEST_F(SatelliteTest, RemoteCommitsMustMatchTheIssuedUpload) {
  ::pointerdb::RedundancyScheme rs = Scheme(2, 3, 4, 5);
  Uploaded u = UploadSegment("checked/obj", rs);
  ASSERT_EQ(u.commit.pointer().remote().remote_pieces_size(), 5);
  using Commit = ::metainfo::SegmentCommitRequest;
  auto pieces = [](Commit& c) { return c.mutable_pointer()->mutable_remote()->mutable_remote_pieces(); };
  // Some values sit right at a bound: piece number 5 is one past the last slot of a total of 5,
  // and 4097 bytes is one above the requested maximum. Only the unknown root piece expects
  // FAILED_PRECONDITION, because no pending upload matches it; the others contradict the issued
  // upload or are malformed.
  struct Case {
    const char* name;
    std::function<void(Commit&)> change;
    StatusCode code;
  } cases[] = {
      {"changed original limit", [](Commit& c) { c.mutable_original_limits(1)->set_limit(1); },
       StatusCode::INVALID_ARGUMENT},
      {"missing original limit", [](Commit& c) { c.mutable_original_limits()->RemoveLast(); },
       StatusCode::INVALID_ARGUMENT},
      {"other redundancy", [](Commit& c) { c.mutable_pointer()->mutable_remote()->mutable_redundancy()->set_total(6); },
       StatusCode::INVALID_ARGUMENT},
      {"unknown root piece",
       [](Commit& c) { c.mutable_pointer()->mutable_remote()->set_root_piece_id(std::string(32, '\7')); },
       StatusCode::FAILED_PRECONDITION},
      {"pieces out of order", [&](Commit& c) { pieces(c)->SwapElements(0, 1); }, StatusCode::INVALID_ARGUMENT},
      {"piece number beyond total", [&](Commit& c) { pieces(c)->Mutable(4)->set_piece_num(5); },
       StatusCode::INVALID_ARGUMENT},
      {"piece on another node",
       [&](Commit& c) { pieces(c)->Mutable(0)->set_node_id(pieces(c)->Get(1).node_id()); },
       StatusCode::INVALID_ARGUMENT},
      {"hash of another piece",
       [&](Commit& c) { *pieces(c)->Mutable(0)->mutable_hash() = pieces(c)->Get(1).hash(); },
       StatusCode::INVALID_ARGUMENT},
      {"hash not signed by the node",
       [&](Commit& c) { pieces(c)->Mutable(2)->mutable_hash()->set_hash("forged"); }, StatusCode::INVALID_ARGUMENT},
      {"no hash", [&](Commit& c) { pieces(c)->Mutable(3)->clear_hash(); }, StatusCode::INVALID_ARGUMENT},
      {"below repair threshold",
       [&](Commit& c) {
         // Five pieces less three leave two, which would satisfy k = 2 but not the repair
         // threshold of 3.
         pieces(c)->RemoveLast();
         pieces(c)->RemoveLast();
         pieces(c)->RemoveLast();
       },
       StatusCode::INVALID_ARGUMENT},
      {"segment above the requested maximum", [](Commit& c) { c.mutable_pointer()->set_segment_size(4097); },
       StatusCode::INVALID_ARGUMENT},
      {"creation date from the client", [](Commit& c) { c.mutable_pointer()->mutable_creation_date()->set_seconds(1); },
       StatusCode::INVALID_ARGUMENT},
      {"inline data too", [](Commit& c) { c.mutable_pointer()->set_inline_segment("x"); },
       StatusCode::INVALID_ARGUMENT},
      {"no bucket", [](Commit& c) { c.clear_bucket(); }, StatusCode::INVALID_ARGUMENT},
      {"segment index below -1", [](Commit& c) { c.set_segment(-2); }, StatusCode::INVALID_ARGUMENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Works on a copy, as the untouched commit is needed again after the loop. All cases share one
    // upload, so a refused commit must leave it pending.
    Commit req = u.commit;
    c.change(req);
    EXPECT_EQ(CodeOf(up_->Metainfo().CommitSegment(Context(), req)), c.code);
  }

  // Another client cannot commit this upload; its creator still can.
  auto other = TestUplink::New(net_->Satellite().Address(), kKey);
  ASSERT_TRUE(other);
  // This client has the right API key but another identity. The refusal therefore rests on the
  // uplink ID in the issued limits, and it must not use up the upload either, as the next commit
  // shows.
  EXPECT_EQ(CodeOf((*other)->Metainfo().CommitSegment(Context(), u.commit)), StatusCode::PERMISSION_DENIED);
  auto ok = up_->Metainfo().CommitSegment(Context(), u.commit);
  EXPECT_TRUE(ok) << ok.error().Message();
}

TEST_F(SatelliteTest, MalformedInlineCommitsAreRefused) {
  using Commit = ::metainfo::SegmentCommitRequest;
  // Size 4 contradicts the five bytes of "hello". An empty original limit or an empty remote part
  // is already too much for an inline pointer: presence counts, not content.
  struct Case {
    const char* name;
    std::function<void(Commit&)> change;
  } cases[] = {
      {"no pointer", [](Commit& c) { c.clear_pointer(); }},
      {"size differs from data", [](Commit& c) { c.mutable_pointer()->set_segment_size(4); }},
      {"original limits", [](Commit& c) { c.add_original_limits(); }},
      {"remote part", [](Commit& c) { c.mutable_pointer()->mutable_remote(); }},
      {"unknown type", [](Commit& c) { c.mutable_pointer()->set_type(static_cast<::pointerdb::Pointer_DataType>(7)); }},
      {"long path", [](Commit& c) { c.set_path(std::string(kMaxPathLength + 1, 'p')); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Commit req;
    req.set_bucket("bucket");
    req.set_path("bad-inline");
    req.set_segment(-1);
    req.mutable_pointer()->set_inline_segment("hello");
    req.mutable_pointer()->set_segment_size(5);
    c.change(req);
    EXPECT_EQ(CodeOf(up_->Metainfo().CommitSegment(Context(), req)), StatusCode::INVALID_ARGUMENT);
  }
}

TEST_F(SatelliteTest, ListsBucketsAndObjects) {
  // Returns nothing, so ASSERT may be used, but a failure leaves just the lambda and the test goes
  // on. With an empty path and index -1 it writes a bucket record, whose inline data is then empty
  // with size 0.
  auto commit = [&](const std::string& bucket, const std::string& path, int64_t index) {
    ::metainfo::SegmentCommitRequest req;
    req.set_bucket(bucket);
    req.set_path(path);
    req.set_segment(index);
    req.mutable_pointer()->set_inline_segment(path);
    req.mutable_pointer()->set_segment_size(static_cast<int64_t>(path.size()));
    auto r = up_->Metainfo().CommitSegment(Context(), req);
    ASSERT_TRUE(r) << r.error().Message();
  };
  // Stored out of order, so that a sorted answer can't come from the order of insertion.
  for (std::string b : {"list-b", "list-a", "list-c"}) commit(b, "", -1);
  for (std::string p : {"a", "dir/x", "dir/y", "dir/sub/z", "e"}) commit("list-a", p, -1);
  commit("list-a", "dir/x", 0);  // not a last segment: never listed

  // Flattens an answer into its paths, with "<more>" at the end if the listing was cut short, so
  // one comparison covers items, order and paging. A prefix entry ends in '/' and has no pointer;
  // every other item must have one.
  auto list = [&](::metainfo::ListSegmentsRequest req) {
    std::vector<std::string> out;
    auto r = up_->Metainfo().ListSegments(Context(), req);
    EXPECT_TRUE(r) << r.error().Message();
    if (!r) return out;
    for (const auto& item : r->items()) {
      out.push_back(item.path());
      EXPECT_EQ(item.is_prefix(), item.path().back() == '/');
      EXPECT_EQ(item.has_pointer(), !item.is_prefix());
    }
    if (r->more()) out.push_back("<more>");
    return out;
  };

  ::metainfo::ListSegmentsRequest buckets;
  buckets.set_meta_flags(2);
  // Sorts after "bucket" and just before "list-a", which skips records of earlier names. Later
  // names could still follow, so just the first three items are compared.
  buckets.set_start_after("list-");
  std::vector<std::string> names = list(buckets);
  std::vector<std::string> want = {"list-a", "list-b", "list-c"};
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 3), want);
  buckets.set_start_after("list-a");
  // One item after "list-a" is "list-b"; "list-c" is still to come, so the answer must report
  // more.
  buckets.set_limit(1);
  EXPECT_EQ(list(buckets), (std::vector<std::string>{"list-b", "<more>"}));

  // Non-recursive listings fold what lies below a '/' into one entry, and paths are relative to
  // the prefix: "dir" yields "sub/", "x", "y". Starting after "dir/" skips everything beneath it
  // and leaves "e". Limit 0 returns the whole of these short listings. The exact page case has two
  // items left for a limit of 2 and must not report more.
  struct Case {
    const char* name;
    std::string prefix, start_after, end_before;
    bool recursive;
    int limit;
    std::vector<std::string> want;
  } cases[] = {
      {"top level", "", "", "", false, 0, {"a", "dir/", "e"}},
      {"recursive", "", "", "", true, 0, {"a", "dir/sub/z", "dir/x", "dir/y", "e"}},
      {"below a prefix", "dir", "", "", false, 0, {"sub/", "x", "y"}},
      {"after a prefix entry", "", "dir/", "", false, 0, {"e"}},
      {"before", "", "", "e", false, 0, {"a", "dir/"}},
      {"paged", "", "", "", false, 2, {"a", "dir/", "<more>"}},
      {"exact page", "dir", "sub/", "", false, 2, {"x", "y"}},
      {"no such prefix", "nothing", "", "", false, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::metainfo::ListSegmentsRequest req;
    req.set_bucket("list-a");
    req.set_prefix(c.prefix);
    req.set_start_after(c.start_after);
    req.set_end_before(c.end_before);
    req.set_recursive(c.recursive);
    req.set_limit(c.limit);
    req.set_meta_flags(0xFFFFFFFF);
    EXPECT_EQ(list(req), c.want);
  }

  ::metainfo::ListSegmentsRequest bad;
  // A prefix without a bucket is refused, since an empty bucket asks for the bucket records.
  bad.set_prefix("p");
  EXPECT_EQ(CodeOf(up_->Metainfo().ListSegments(Context(), bad)), StatusCode::INVALID_ARGUMENT);
}

}  // namespace
}  // namespace kuvra::testnet

namespace kuvra::testnet {
namespace {

std::vector<std::string> Paths(const ListResult& r) {
  std::vector<std::string> out;
  for (const ListEntry& e : r.items) out.push_back(e.path);
  return out;
}

TEST(PointerDBTest, BucketsListInByteOrder) {
  PointerDB db(std::make_unique<storage::teststore::Store>());
  ::pointerdb::Pointer p;
  // The explicit length 3 keeps the zero byte, where a plain C string would end after "a". Bytes
  // must compare as unsigned: after the common "a" come 0x00, 'b' and 0xff, so "a\xff" sorts
  // behind "ab"; signed comparison would put it in front.
  for (std::string b : std::vector<std::string>{"b", "a\xff", "a", "ab", std::string("a\0z", 3)})
    ASSERT_FALSE(db.Put({b, "", -1}, p));
  ASSERT_FALSE(db.Put({"a", "object", -1}, p));  // an object, not a bucket
  auto all = db.List({});
  ASSERT_TRUE(all);
  EXPECT_EQ(Paths(*all), (std::vector<std::string>{"a", std::string("a\0z", 3), "ab", "a\xff", "b"}));
  // Both bounds are exclusive: "ab" and "b" themselves are left out, and just "a\xff" lies between
  // them.
  ListRequest bounded;
  bounded.start_after = "ab";
  bounded.end_before = "b";
  auto after = db.List(bounded);
  ASSERT_TRUE(after);
  EXPECT_EQ(Paths(*after), (std::vector<std::string>{"a\xff"}));
}

TEST(PointerDBTest, LargeListingsArePagedByBytes) {
  PointerDB db(std::make_unique<storage::teststore::Store>());
  ::pointerdb::Pointer p;
  // At 40 KiB of metadata each, 100 pointers come to more than 4,096,000 bytes, too much for one
  // page, so the listing is cut by size although no item limit is set.
  p.set_metadata(std::string(40 * 1024, 'm'));
  // Padding to three digits makes byte order equal to numeric order; without it "obj10" would sort
  // before "obj2".
  for (int i = 0; i < 100; ++i) ASSERT_FALSE(db.Put({"bucket", fmt::format("obj{:03}", i), -1}, p));
  std::vector<std::string> seen;
  ListRequest req;
  req.bucket = "bucket";
  req.recursive = true;
  // The bound of ten pages ends the loop even if the listing kept reporting more; the count after
  // it would then expose the fault.
  for (int page = 0; page < 10; ++page) {
    auto r = db.List(req);
    ASSERT_TRUE(r) << r.error().Message();
    size_t bytes = 0;
    for (const ListEntry& e : r->items) bytes += e.pointer.ByteSizeLong();
    EXPECT_LE(bytes, kMaxListBytes);
    for (const ListEntry& e : r->items) seen.push_back(e.path);
    if (!r->more) break;
    // A page that reports more must hold an item: the next request starts after the last one, and
    // without it paging could not advance.
    ASSERT_FALSE(r->items.empty());
    EXPECT_LT(r->items.size(), 100u);
    req.start_after = r->items.back().path;
  }
  // As the start is exclusive, pages join without overlap. A repeated or skipped object at a page
  // border would change this count.
  ASSERT_EQ(seen.size(), 100u);
  EXPECT_EQ(seen.front(), "obj000");
  EXPECT_EQ(seen.back(), "obj099");
}

}  // namespace
}  // namespace kuvra::testnet
