/*
 * Drives a running storage node over gRPC with limits that the tests sign themselves using the
 * satellite's identity, which lets them present limits the satellite would not issue. The fixture
 * takes the first node of a network held in a static member and clears its failure switches before
 * each test. Limit and For make signed limits, the message helpers build single upload messages,
 * and RawUpload plays a list of them and reports the status code. The tests run from a full round
 * trip through tables of refusals to single-use serial numbers, ordered downloads and injected
 * faults.
 */
#include "testnet/storagenode.h"

#include <gtest/gtest.h>

#include <google/protobuf/util/time_util.h>

#include "pkg/pb/ids.h"
#include "pkg/pb/rpc.h"
#include "pkg/pkcrypto/hash.h"
#include "testnet/test_uplink.h"
#include "testnet/network_fixture.h"
#include "testnet/testnet.h"

namespace kuvra::testnet {
namespace {

namespace pb = pkg::pb;
using grpc::StatusCode;
using Request = ::piecestore::PieceUploadRequest;

constexpr const char* kKey = kNetworkKey;

// Two nodes, because UploadRefusals needs the ID of a real node other than node_. The message
// helpers are public since the case lambdas call them through a StorageNodeTest&, which protected
// access from a derived test class would not allow.
class StorageNodeTest : public SharedNetworkTest<2> {
 public:
  void SetUp() override {
    auto up = TestUplink::New(net_->Satellite().Address(), kKey);
    // A fatal failure here makes gtest skip the test body, so no test runs with a null up_.
    ASSERT_TRUE(up) << up.error().Message();
    up_ = std::move(*up);
    node_ = net_->StorageNodes()[0].get();
    // Resetting at the start also covers an earlier test that left on a failed ASSERT with a
    // switch still on.
    node_->Fault().fail_uploads = false;
    node_->Fault().fail_downloads = false;
    node_->Fault().corrupt_downloads = false;
  }

  // A satellite-signed limit for a new piece on node_, issued to up_.
  ::metainfo::AddressedOrderLimit Limit(::orders::PieceAction action, int64_t amount = 1 << 20,
                                        const std::function<void(::orders::OrderLimit2&)>& change = {}) {
    ::metainfo::AddressedOrderLimit entry;
    ::orders::OrderLimit2* limit = entry.mutable_limit();
    // A fresh serial number for every limit, since the node accepts each one for a single upload.
    limit->set_serial_number(RandomBytes(kSerialNumberSize));
    limit->set_satellite_id(pb::IDBytes(net_->Satellite().ID()));
    limit->set_uplink_id(pb::IDBytes(up_->Identity().id));
    limit->set_storage_node_id(pb::IDBytes(node_->ID()));
    // A random piece ID keeps tests from meeting each other's pieces in the node's directory.
    limit->set_piece_id(RandomBytes(kPieceIdSize));
    limit->set_limit(amount);
    limit->set_action(action);
    // Runs before signing, so an altered limit still has a valid signature and the node has to
    // refuse it for the altered field itself.
    if (change) change(*limit);
    // An Error converts to true when it holds a failure, so EXPECT_FALSE means that signing
    // worked.
    EXPECT_FALSE(SignLimit(net_->Satellite().Identity(), limit));
    entry.mutable_storage_node_address()->set_address(node_->Address());
    return entry;
  }

  // The same limit for another action (the piece stays).
  ::metainfo::AddressedOrderLimit For(::metainfo::AddressedOrderLimit entry, ::orders::PieceAction action) {
    // entry is a copy, so the caller's limit stays usable. Changing the action outdates the old
    // signature, hence the new one below.
    entry.mutable_limit()->set_action(action);
    entry.mutable_limit()->set_serial_number(RandomBytes(kSerialNumberSize));
    EXPECT_FALSE(SignLimit(net_->Satellite().Identity(), entry.mutable_limit()));
    return entry;
  }

  // Sends msgs on an upload stream and answers the node's status.
  // The stream goes to node_, whichever node the limit names.
  StatusCode RawUpload(const ::metainfo::AddressedOrderLimit& entry, const std::vector<Request>& msgs) {
    ::metainfo::AddressedOrderLimit to_node = entry;
    // Only the copy used for dialling is changed; the limit inside msgs still names the other
    // node, so the refusal has to come from node_'s own check.
    to_node.mutable_limit()->set_storage_node_id(pb::IDBytes(node_->ID()));
    auto client = up_->Dial(to_node);
    EXPECT_TRUE(client) << client.error().Message();
    if (!client) return StatusCode::UNKNOWN;
    auto stream = (*client)->Upload(Context());
    EXPECT_TRUE(stream);
    for (const Request& m : msgs) {
      // A send fails once the node has refused and ended the call. That is expected here: the loop
      // just stops, and CloseAndRecv brings the status.
      if ((*stream)->Send(m)) break;
    }
    auto resp = (*stream)->CloseAndRecv();
    return resp ? StatusCode::OK : pb::StatusCodeOf(resp.error());
  }

  static Request LimitMsg(const ::orders::OrderLimit2& l) {
    Request r;
    *r.mutable_limit() = l;
    return r;
  }
  // amount is the running total for the transfer, not an increment. The order is signed by up_, so
  // changing it afterwards breaks the signature.
  Request OrderMsg(const ::orders::OrderLimit2& l, int64_t amount) {
    Request r;
    auto order = up_->Order(l, amount);
    EXPECT_TRUE(order);
    *r.mutable_order() = *order;
    return r;
  }
  static Request ChunkMsg(int64_t offset, const std::string& data) {
    Request r;
    r.mutable_chunk()->set_offset(offset);
    r.mutable_chunk()->set_data(data);
    return r;
  }
  // Hashes the data it is given, which need not be what was sent; the case "hash of other data"
  // relies on that.
  Request DoneMsg(const ::orders::OrderLimit2& l, const std::string& data) {
    Request r;
    auto hash = up_->Hash(l, data);
    EXPECT_TRUE(hash);
    *r.mutable_done() = *hash;
    return r;
  }

 protected:
  std::unique_ptr<TestUplink> up_;
  // Not owned; it points into the network's list of nodes.
  StorageNode* node_ = nullptr;
};

TEST_F(StorageNodeTest, UploadDownloadDelete) {
  // 307207 bytes: more than one download message of 256 KiB holds, and no multiple of that size.
  std::string data(300 * 1024 + 7, '\0');
  // i * 31 alone repeats every 256 bytes. Adding i / 1000 shifts the pattern along the data, so
  // blocks that are swapped or sent twice can show up in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + i / 1000);
  auto put = Limit(::orders::PUT);
  PieceID piece = pb::IDOf<PieceID>(put.limit().piece_id());
  auto hash = up_->Upload(put, data);
  ASSERT_TRUE(hash) << hash.error().Message();
  pkcrypto::Digest digest = pkcrypto::SHA256Hash(io::AsBytes(data));
  EXPECT_EQ(hash->hash(), std::string(reinterpret_cast<const char*>(digest.data()), digest.size()));
  EXPECT_EQ(pb::IDOf<PieceID>(hash->piece_id()), piece);
  // Checked against the node's identity, not the uplink's: the answer is the node's own statement
  // about the piece.
  EXPECT_FALSE(pkg::auth::signing::VerifyPieceHashSignature(
      *pkg::auth::signing::SigneeFromPeerIdentity(node_->Identity().PeerIdentity()), *hash));
  EXPECT_TRUE(node_->HasPiece(piece));

  auto get = For(put, ::orders::GET);
  // The whole piece, a small range inside it, and an empty range exactly at the end. The node
  // accepts the last one because 0 > length - offset is false there, and substr allows a start
  // equal to the size.
  struct Range {
    int64_t offset, size, step;
  } ranges[] = {{0, static_cast<int64_t>(data.size()), 100000}, {1000, 5000, 64}, {static_cast<int64_t>(data.size()), 0, 1}};
  for (const Range& r : ranges) {
    SCOPED_TRACE(r.offset);
    auto got = up_->Download(get, r.offset, r.size, r.step);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, data.substr(r.offset, r.size));
  }

  auto del = For(put, ::orders::DELETE);
  EXPECT_FALSE(up_->Delete(del));
  EXPECT_FALSE(node_->HasPiece(piece));
  EXPECT_FALSE(up_->Delete(For(put, ::orders::DELETE)));  // already gone: no error
}

// Each case breaks one thing in an otherwise good dialogue, so the status code points at one
// check. A case either alters the limit before it is signed or supplies its own messages. "limit
// too small", for instance, keeps the good dialogue, whose order of 10 exceeds a limit of 3.
TEST_F(StorageNodeTest, UploadRefusals) {
  // Ten bytes, which the usual order of 10 covers exactly.
  const std::string data = "piece data";
  using L = ::orders::OrderLimit2;
  struct Case {
    const char* name;
    std::function<void(L&)> change_limit;
    std::function<std::vector<Request>(StorageNodeTest&, const L&)> msgs;  // empty: the good dialogue
    StatusCode code;
  } cases[] = {
      {"limit for another node",
       [](L& l) { l.set_storage_node_id(pb::IDBytes(net_->StorageNodes()[1]->ID())); }, {},
       StatusCode::PERMISSION_DENIED},
      {"limit from another satellite", [](L& l) { l.set_satellite_id(RandomBytes(32)); }, {},
       StatusCode::PERMISSION_DENIED},
      {"limit issued to another client", [](L& l) { l.set_uplink_id(RandomBytes(32)); }, {},
       StatusCode::PERMISSION_DENIED},
      {"download limit", [](L& l) { l.set_action(::orders::GET); }, {}, StatusCode::PERMISSION_DENIED},
      {"expired limit",
       [](L& l) { l.mutable_order_expiration()->set_seconds(google::protobuf::util::TimeUtil::GetCurrentTime().seconds() - 10); },
       {}, StatusCode::PERMISSION_DENIED},
      {"limit too small", [](L& l) { l.set_limit(3); }, {}, StatusCode::PERMISSION_DENIED},
      {"order for another serial", {},
       [&](StorageNodeTest& t, const L& l) {
         // Differs from the limit in its serial number alone, and the order made from it is
         // properly signed, so the serial comparison is what refuses it.
         L other = l;
         other.set_serial_number(RandomBytes(kSerialNumberSize));
         return std::vector<Request>{LimitMsg(l), t.OrderMsg(other, 10), ChunkMsg(0, data), t.DoneMsg(l, data)};
       },
       StatusCode::PERMISSION_DENIED},
      {"order signed by someone else", {},
       [&](StorageNodeTest& t, const L& l) {
         Request order = t.OrderMsg(l, 10);
         // Altered after signing. 11 is still within the limit of 1 << 20, which leaves the
         // signature check to refuse it.
         order.mutable_order()->set_amount(11);
         return std::vector<Request>{LimitMsg(l), order, ChunkMsg(0, data), t.DoneMsg(l, data)};
       },
       StatusCode::PERMISSION_DENIED},
      {"chunk without an order", {},
       [&](StorageNodeTest& t, const L& l) {
         // Without an order the allowance is still 0, so the first ten bytes already exceed it.
         return std::vector<Request>{LimitMsg(l), ChunkMsg(0, data), t.DoneMsg(l, data)};
       },
       StatusCode::PERMISSION_DENIED},
      {"chunk beyond the order", {},
       [&](StorageNodeTest& t, const L& l) {
         // Ten bytes against an allowance of 4.
         return std::vector<Request>{LimitMsg(l), t.OrderMsg(l, 4), ChunkMsg(0, data), t.DoneMsg(l, data)};
       },
       StatusCode::PERMISSION_DENIED},
      {"chunk with a gap", {},
       [&](StorageNodeTest& t, const L& l) {
         // An order of 20 would cover bytes 5 to 14, so it is the offset, 5 where 0 is expected,
         // that gets refused.
         return std::vector<Request>{LimitMsg(l), t.OrderMsg(l, 20), ChunkMsg(5, data), t.DoneMsg(l, data)};
       },
       StatusCode::INVALID_ARGUMENT},
      {"order amount decreases", {},
       [&](StorageNodeTest& t, const L& l) {
         return std::vector<Request>{LimitMsg(l), t.OrderMsg(l, 10), t.OrderMsg(l, 9), ChunkMsg(0, data),
                                     t.DoneMsg(l, data)};
       },
       StatusCode::INVALID_ARGUMENT},
      {"hash of other data", {},
       [&](StorageNodeTest& t, const L& l) {
         // The hash message is properly signed but covers other bytes; the node compares digests
         // before it looks at the signature.
         return std::vector<Request>{LimitMsg(l), t.OrderMsg(l, 10), ChunkMsg(0, data), t.DoneMsg(l, "other data")};
       },
       StatusCode::INVALID_ARGUMENT},
      {"hash with a bad signature", {},
       [&](StorageNodeTest& t, const L& l) {
         // The digest stays right, so the message passes that comparison and reaches the signature
         // check.
         Request done = t.DoneMsg(l, data);
         done.mutable_done()->set_signature("not a signature");
         return std::vector<Request>{LimitMsg(l), t.OrderMsg(l, 10), ChunkMsg(0, data), done};
       },
       StatusCode::PERMISSION_DENIED},
      {"two parts in one message", {},
       [&](StorageNodeTest& t, const L& l) {
         // Order and chunk are each valid; what gets refused is having two parts in one message.
         Request both = t.OrderMsg(l, 10);
         *both.mutable_chunk() = ChunkMsg(0, data).chunk();
         return std::vector<Request>{LimitMsg(l), both, t.DoneMsg(l, data)};
       },
       StatusCode::INVALID_ARGUMENT},
      {"message after the hash", {},
       [&](StorageNodeTest& t, const L& l) {
         // The upload is complete and correct up to the hash, yet nothing may be stored: the node
         // renames the file only after the client's half-close.
         return std::vector<Request>{LimitMsg(l), t.OrderMsg(l, 10), ChunkMsg(0, data), t.DoneMsg(l, data),
                                     t.OrderMsg(l, 10)};
       },
       StatusCode::INVALID_ARGUMENT},
      {"no hash", {},
       [&](StorageNodeTest& t, const L& l) {
         // RawUpload half-closes after the chunk, so the node sees the stream end without a hash.
         return std::vector<Request>{LimitMsg(l), t.OrderMsg(l, 10), ChunkMsg(0, data)};
       },
       StatusCode::ABORTED},
      {"no limit", {}, [&](StorageNodeTest& t, const L& l) { return std::vector<Request>{t.OrderMsg(l, 10)}; },
       StatusCode::INVALID_ARGUMENT},
  };
  // The count is compared with its earlier value, not with 0, because the node may hold pieces
  // from other tests.
  const size_t before = node_->PieceCount();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto entry = Limit(::orders::PUT, 1 << 20, c.change_limit);
    const L& l = entry.limit();
    std::vector<Request> msgs = c.msgs ? c.msgs(*this, l)
                                       : std::vector<Request>{LimitMsg(l), OrderMsg(l, 10), ChunkMsg(0, data),
                                                              DoneMsg(l, data)};
    EXPECT_EQ(RawUpload(entry, msgs), c.code);
    EXPECT_FALSE(node_->HasPiece(pb::IDOf<PieceID>(l.piece_id())));
  }
  EXPECT_EQ(node_->PieceCount(), before);  // no half-written files stay either
}

TEST_F(StorageNodeTest, UploadLimitsAreUsedOnce) {
  auto entry = Limit(::orders::PUT);
  ASSERT_TRUE(up_->Upload(entry, "first"));
  // Piece and serial number are both used by now. The node looks for the piece first, which
  // decides the code.
  EXPECT_EQ(pb::StatusCodeOf(up_->Upload(entry, "again").error()), StatusCode::ALREADY_EXISTS);
  // The same serial number for another piece.
  ::metainfo::AddressedOrderLimit replay = entry;
  // With an unused piece ID the request gets past the stored-piece check and reaches the serial
  // number check. It is signed again, so the signature cannot be what refuses it.
  replay.mutable_limit()->set_piece_id(RandomBytes(kPieceIdSize));
  ASSERT_FALSE(SignLimit(net_->Satellite().Identity(), replay.mutable_limit()));
  EXPECT_EQ(pb::StatusCodeOf(up_->Upload(replay, "again").error()), StatusCode::PERMISSION_DENIED);
}

// Works on the raw stream to place a single order of 100 in a range of 1000 and see where the node
// stops.
TEST_F(StorageNodeTest, DownloadSendsNoMoreThanOrdered) {
  const std::string data(1000, 'd');
  auto put = Limit(::orders::PUT);
  ASSERT_TRUE(up_->Upload(put, data));
  auto get = For(put, ::orders::GET);
  auto client = up_->Dial(get);
  ASSERT_TRUE(client);
  auto stream = (*client)->Download(Context());
  ASSERT_TRUE(stream);
  ::piecestore::PieceDownloadRequest req;
  *req.mutable_limit() = get.limit();
  req.mutable_chunk()->set_chunk_size(1000);
  ASSERT_FALSE((*stream)->Send(req));
  // Clears limit and range, because the node accepts only orders after the first message.
  req.Clear();
  *req.mutable_order() = *up_->Order(get.limit(), 100);
  ASSERT_FALSE((*stream)->Send(req));
  auto first = (*stream)->Recv();
  ASSERT_TRUE(first) << first.error().Message();
  // The ordered 100 bytes fit in one message, so they arrive together.
  EXPECT_EQ(first->chunk().data().size(), 100u);
  EXPECT_EQ(first->chunk().offset(), 0);
  ASSERT_FALSE((*stream)->CloseSend());
  // After the half-close the node ends the call with OK, which shows up as ErrEOF. Had it sent
  // anything beyond the 100 bytes, this Recv would return that data instead.
  auto end = (*stream)->Recv();
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(io::ErrEOF)) << end.error().Message();
}

TEST_F(StorageNodeTest, DownloadRefusals) {
  const std::string data(100, 'x');
  auto put = Limit(::orders::PUT);
  ASSERT_TRUE(up_->Upload(put, data));
  auto get = For(put, ::orders::GET);
  // Amounts equal the range's size except in the last case, where 11 exceeds the range of 10
  // although the limit would allow it. In the first case the range passes the limit too, but 50 +
  // 51 goes one byte past the 100 stored.
  struct Case {
    const char* name;
    ::metainfo::AddressedOrderLimit entry;
    int64_t offset, size, amount;
    StatusCode code;
  } cases[] = {
      {"range beyond the piece", get, 50, 51, 51, StatusCode::OUT_OF_RANGE},
      {"negative offset", get, -1, 10, 10, StatusCode::INVALID_ARGUMENT},
      {"missing piece", Limit(::orders::GET), 0, 10, 10, StatusCode::NOT_FOUND},
      {"upload limit", For(put, ::orders::PUT), 0, 10, 10, StatusCode::PERMISSION_DENIED},
      {"order beyond the range", get, 0, 10, 11, StatusCode::PERMISSION_DENIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = up_->Dial(c.entry);
    ASSERT_TRUE(client);
    auto stream = (*client)->Download(Context());
    ASSERT_TRUE(stream);
    ::piecestore::PieceDownloadRequest req;
    *req.mutable_limit() = c.entry.limit();
    req.mutable_chunk()->set_offset(c.offset);
    req.mutable_chunk()->set_chunk_size(c.size);
    (void)(*stream)->Send(req);
    req.Clear();
    *req.mutable_order() = *up_->Order(c.entry.limit(), c.amount);
    (void)(*stream)->Send(req);
    (void)(*stream)->CloseSend();
    // The node may refuse before the later sends get through, so their errors are ignored and the
    // reason is taken from here.
    auto resp = (*stream)->Recv();
    ASSERT_FALSE(resp);
    EXPECT_EQ(pb::StatusCodeOf(resp.error()), c.code) << resp.error().Message();
  }
  // A limit for reading does not authorise removal, although it names the right piece and carries
  // a valid signature.
  EXPECT_EQ(pb::StatusCodeOf(up_->Delete(For(put, ::orders::GET))), StatusCode::PERMISSION_DENIED);
}

TEST_F(StorageNodeTest, InjectedFaults) {
  const std::string data = "faulty";
  node_->Fault().fail_uploads = true;
  EXPECT_EQ(pb::StatusCodeOf(up_->Upload(Limit(::orders::PUT), data).error()), StatusCode::UNAVAILABLE);
  // Switched off before the next upload, which has to succeed to give the download faults a piece
  // to work on.
  node_->Fault().fail_uploads = false;

  auto put = Limit(::orders::PUT);
  ASSERT_TRUE(up_->Upload(put, data));
  node_->Fault().corrupt_downloads = true;
  auto got = up_->Download(For(put, ::orders::GET), 0, 6);
  // The node reports no error for altered data: the download succeeds, and only comparing the
  // content reveals the fault ('f' arrives as 'g').
  ASSERT_TRUE(got);
  EXPECT_NE(*got, data);
  node_->Fault().corrupt_downloads = false;
  // The piece is stored and the limit is good, so the switch alone accounts for UNAVAILABLE.
  node_->Fault().fail_downloads = true;
  EXPECT_EQ(pb::StatusCodeOf(up_->Download(For(put, ::orders::GET), 0, 6).error()), StatusCode::UNAVAILABLE);
}

}  // namespace
}  // namespace kuvra::testnet
