/*
 * Drives the Metainfo client against an in-process satellite over a real connection and checks
 * both directions: the requests that arrive, read back from the satellite's record of calls, and
 * what the client makes of each answer. The fixture gives every test its own satellite and dialled
 * client. A test either scripts the answer of one method through Answer, before it makes the call,
 * or leaves the in-memory store to reply. The rearranging of limits is also tested directly with
 * hand-built pointers, and the failed dial without a satellite.
 */
#include "uplink/metainfo/client.h"

#include <gtest/gtest.h>

#include "pkg/pb/ids.h"
#include "storage/storage.h"
#include "uplink/metainfo/testsatellite.h"

namespace kuvra::uplink::metainfo {
namespace {

using testing::TestSatellite;

// The braces zero the array, so IDs differ only in their first byte: equal n gives equal IDs, and
// different n never collide.
NodeID NodeN(uint8_t n) {
  std::array<uint8_t, 32> raw{};
  raw[0] = n;
  return NodeID(raw);
}

std::string NodeBytes(uint8_t n) { return pkg::pb::IDBytes(NodeN(n)); }

class MetainfoClientTest : public ::testing::Test {
 protected:
  // The address exists only once the satellite has started, so the client is dialled last. A fatal
  // failure here makes the framework skip the test body, which may therefore use client_ and sat_
  // unchecked.
  void SetUp() override {
    auto sat = TestSatellite::Start(ctx_);
    ASSERT_TRUE(sat.has_value()) << sat.error().Message();
    sat_ = std::move(*sat);
    auto tc = testing::NewTestTransport(ctx_);
    ASSERT_TRUE(tc.has_value()) << tc.error().Message();
    auto client = NewClient(ctx_, *tc, sat_->Address(), "secret-key");
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    client_ = *client;
  }

  // Makes the satellite answer method with response (or status).
  void Answer(const std::string& method, std::function<void(google::protobuf::Message*)> fill,
              grpc::Status status = grpc::Status::OK) {
    // The hook copies method, fill and status because it runs after Answer has returned. What fill
    // itself captures by reference must still outlive the calls.
    sat_->SetHook([=](const std::string& m, const google::protobuf::Message&,
                      google::protobuf::Message* resp) -> std::optional<grpc::Status> {
      // The name compared is that of the service method, so ReadSegment is scripted as
      // "DownloadSegment". Other methods fall through to the store.
      if (m != method) return std::nullopt;
      // Tests of failures pass nullptr for fill; calling an empty std::function would throw.
      if (fill) fill(resp);
      return status;
    });
  }

  // Members are destroyed in reverse order, so the fixture lets go of its client before the
  // satellite shuts down.
  Context ctx_;
  std::unique_ptr<TestSatellite> sat_;
  std::shared_ptr<Metainfo> client_;
};

TEST_F(MetainfoClientTest, CreateSegmentRequestAndAnswer) {
  const std::string root(32, '\x07');
  Answer("CreateSegment", [&](google::protobuf::Message* m) {
    auto* resp = static_cast<::metainfo::SegmentWriteResponse*>(m);
    resp->set_root_piece_id(root);
    // Node 2 is put before node 1 so that a client which sorted the limits would fail the check of
    // slot 0.
    resp->add_addressed_limits()->mutable_limit()->set_storage_node_id(NodeBytes(2));
    resp->add_addressed_limits()->mutable_limit()->set_storage_node_id(NodeBytes(1));
  });
  ::pointerdb::RedundancyScheme rs;
  rs.set_min_req(2);
  rs.set_total(4);

  // The zero Time must leave the expiration field out altogether; a set one must arrive with its
  // seconds and nanoseconds intact.
  struct Case {
    Time expiration;
    bool has_expiration;
  };
  for (const Case& c : {Case{Time(), false}, Case{Time::Unix(1700000000, 5), true}}) {
    // Without this the second pass would find two recorded calls and fail the count of one.
    sat_->ClearCalls();
    auto res = client_->CreateSegment(ctx_, "bucket", "", -1, rs, 1000, c.expiration);
    ASSERT_TRUE(res.has_value()) << res.error().Message();
    ASSERT_EQ(res->limits.size(), 2u);
    EXPECT_EQ(pkg::pb::IDOf<NodeID>(res->limits[0]->limit().storage_node_id()), NodeN(2));
    EXPECT_EQ(pkg::pb::IDBytes(res->root_piece_id), root);

    auto calls = sat_->Calls("CreateSegment");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].api_keys, std::vector<std::string>{"secret-key"});
    // The record keeps requests as the base Message type. The cast is unchecked and relies on the
    // method name having selected the calls.
    const auto& req = static_cast<const ::metainfo::SegmentWriteRequest&>(*calls[0].request);
    EXPECT_EQ(req.bucket(), "bucket");
    EXPECT_EQ(req.path(), "");
    EXPECT_EQ(req.segment(), -1);
    EXPECT_EQ(req.redundancy().total(), 4);
    EXPECT_EQ(req.max_encrypted_segment_size(), 1000);
    EXPECT_EQ(req.has_expiration(), c.has_expiration);
    if (c.has_expiration) {
      EXPECT_EQ(req.expiration().seconds(), 1700000000);
      EXPECT_EQ(req.expiration().nanos(), 5);
    }
    // An empty path is left out of the encoding; -1 travels as -1.
    std::string wire = req.SerializeAsString();
    // 0x12 is the tag of field 2 with a length-prefixed value (2 * 8 + 2), and 0x00 an empty
    // length. The explicit size 2 is needed: built from the literal alone, the string would end at
    // the zero byte and the search would match any lone 0x12.
    EXPECT_EQ(wire.find(std::string("\x12\x00", 2)), std::string::npos);
  }
}

TEST_F(MetainfoClientTest, ExpirationOutsideTimestampRangeFailsBeforeCall) {
  ::pointerdb::RedundancyScheme rs;
  // One second below the zero time, and the first second of the year 10000; the last accepted
  // second is 253402300799.
  for (Time t : {Time::Unix(Time::kZeroUnixSeconds - 1), Time::Unix(253402300800)}) {
    auto res = client_->CreateSegment(ctx_, "b", "", -1, rs, 1, t);
    ASSERT_FALSE(res.has_value());
    EXPECT_FALSE(kMetainfoError.Has(res.error())) << res.error().Message();
  }
  // An empty record shows that the range check comes before the request is sent.
  EXPECT_TRUE(sat_->Calls("CreateSegment").empty());
}

TEST_F(MetainfoClientTest, FailuresAreClassified) {
  struct Case {
    std::string method;
    // Reduces each method's differently typed result to its error, so one loop can drive them all.
    std::function<kuvra::Error()> call;
    bool maps_not_found;
  };
  ::pointerdb::Pointer p;
  std::vector<Case> cases = {
      {"SegmentInfo", [&] { return client_->SegmentInfo(ctx_, "b", "p", 0).err(); }, true},
      {"DownloadSegment", [&] { return client_->ReadSegment(ctx_, "b", "p", 0).err(); }, true},
      {"DeleteSegment", [&] { return client_->DeleteSegment(ctx_, "b", "p", 0).err(); }, true},
      {"ListSegments", [&] { return client_->ListSegments(ctx_, "b", "", "", "", false, 0, 0).err(); }, false},
      {"CommitSegment", [&] { return client_->CommitSegment(ctx_, "b", "p", -1, p, {}).err(); }, false},
      {"CreateSegment",
       [&] { return client_->CreateSegment(ctx_, "b", "", -1, {}, 0, Time()).err(); }, false},
  };
  for (const auto& c : cases) {
    for (auto code : {grpc::StatusCode::NOT_FOUND, grpc::StatusCode::INTERNAL}) {
      Answer(c.method, nullptr, grpc::Status(code, "boom"));
      kuvra::Error err = c.call();
      ASSERT_TRUE(err) << c.method;
      // SegmentInfo answered NOT_FOUND must be ErrKeyNotFound and not kMetainfoError; answered
      // INTERNAL, the reverse. CommitSegment stays in kMetainfoError for both.
      bool not_found = c.maps_not_found && code == grpc::StatusCode::NOT_FOUND;
      EXPECT_EQ(storage::ErrKeyNotFound.Has(err), not_found) << c.method << ": " << err.Message();
      EXPECT_EQ(kMetainfoError.Has(err), !not_found) << c.method << ": " << err.Message();
      if (not_found) {
        EXPECT_EQ(err.Message().rfind("key not found: ", 0), 0u) << err.Message();
      }
    }
    // The satellite's refusals of paths longer than it keeps, and only those.
    struct Refusal {
      std::string message;
      bool too_long;
    } refusals[] = {{"path too long", true}, {"prefix or cursor too long", true}, {"bucket name too long", false}};
    // All three refusals carry the same status code, so only the message can tell them apart. A
    // long path is in both classes at once, unlike a missing key, which leaves kMetainfoError.
    for (const auto& r : refusals) {
      Answer(c.method, nullptr, grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, r.message));
      kuvra::Error err = c.call();
      EXPECT_EQ(ErrPathTooLong.Has(err), r.too_long) << c.method << ": " << err.Message();
      EXPECT_TRUE(kMetainfoError.Has(err)) << c.method << ": " << err.Message();
    }
  }
}

TEST_F(MetainfoClientTest, CommitThenInfoRoundTrip) {
  ::pointerdb::Pointer p;
  p.set_inline_segment("hello");
  p.set_segment_size(5);
  p.set_metadata("meta");
  auto stored = client_->CommitSegment(ctx_, "b", "enc/path", 3, p, {});
  ASSERT_TRUE(stored.has_value()) << stored.error().Message();
  ASSERT_TRUE(stored->has_value());
  // The pointer sent has no creation date, so its presence proves that the answer is the
  // satellite's stored pointer and not an echo of the argument.
  EXPECT_TRUE((*stored)->has_creation_date());

  auto info = client_->SegmentInfo(ctx_, "b", "enc/path", 3);
  ASSERT_TRUE(info.has_value());
  ASSERT_TRUE(info->has_value());
  EXPECT_EQ((*info)->inline_segment(), "hello");
  EXPECT_EQ((*info)->metadata(), "meta");

  // The index is part of the key: segment 3 exists under this path, the last segment does not.
  auto missing = client_->SegmentInfo(ctx_, "b", "enc/path", -1);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(storage::ErrKeyNotFound.Has(missing.error()));

  // An inline segment reads back with an empty limit list and deletes with
  // none.
  auto read = client_->ReadSegment(ctx_, "b", "enc/path", 3);
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->limits.empty());
  auto del = client_->DeleteSegment(ctx_, "b", "enc/path", 3);
  ASSERT_TRUE(del.has_value());
  EXPECT_TRUE(del->empty());
  // Covers every call of the test, including the lookup that failed: each must carry the key
  // exactly once.
  for (const auto& c : sat_->Calls()) EXPECT_EQ(c.api_keys, std::vector<std::string>{"secret-key"}) << c.method;
}

::pointerdb::Pointer RemotePointer(int total, std::vector<std::pair<int, uint8_t>> pieces) {
  ::pointerdb::Pointer p;
  // The type must be set, since a pointer that counts as inline gives an empty limit list whatever
  // its pieces. Totals and piece numbers go in unchecked, which lets tests build malformed
  // pointers.
  p.set_type(::pointerdb::Pointer::REMOTE);
  p.mutable_remote()->mutable_redundancy()->set_total(total);
  for (auto [num, node] : pieces) {
    auto* rp = p.mutable_remote()->add_remote_pieces();
    rp->set_piece_num(num);
    rp->set_node_id(NodeBytes(node));
  }
  return p;
}

TEST_F(MetainfoClientTest, ReadSegmentSortsLimitsByPieceNumber) {
  // The amount serves as a label that shows which limit ended up in a slot.
  auto limit = [](uint8_t node, int64_t amount) {
    ::metainfo::AddressedOrderLimit l;
    l.mutable_limit()->set_storage_node_id(NodeBytes(node));
    l.mutable_limit()->set_limit(amount);
    l.mutable_storage_node_address()->set_address("127.0.0.1:" + std::to_string(node));
    return l;
  };
  // Pieces 0, 3 and 7 on nodes 10, 13 and 17; limits only for 17, 13 (twice).
  Answer("DownloadSegment", [&](google::protobuf::Message* m) {
    auto* resp = static_cast<::metainfo::SegmentDownloadResponse*>(m);
    *resp->mutable_pointer() = RemotePointer(10, {{0, 10}, {3, 13}, {7, 17}});
    *resp->add_addressed_limits() = limit(17, 1);
    *resp->add_addressed_limits() = limit(13, 2);
    *resp->add_addressed_limits() = limit(13, 3);
    resp->add_addressed_limits();  // carries no order limit
  });
  auto res = client_->ReadSegment(ctx_, "b", "p", 0);
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  ASSERT_EQ(res->limits.size(), 10u);
  // Limits name nodes, not pieces, so the pointer links the two: node 17 is piece 7, which gets
  // amount 1; node 13 is piece 3, which keeps amount 2 and drops the later 3. Piece 0 stays empty
  // because no limit names node 10.
  for (size_t i = 0; i < 10; i++) {
    if (i == 3) {
      ASSERT_TRUE(res->limits[i]);
      EXPECT_EQ(res->limits[i]->limit().limit(), 2);  // the first limit of that node
    } else if (i == 7) {
      ASSERT_TRUE(res->limits[i]);
      EXPECT_EQ(res->limits[i]->limit().limit(), 1);
    } else {
      EXPECT_FALSE(res->limits[i]) << i;
    }
  }
}

TEST(SortLimitsTest, MalformedPointersAreRefused) {
  LimitList none;
  struct Case {
    ::pointerdb::Pointer pointer;
    bool ok;
    size_t slots;
  };
  // With no limits given, the size comes from the total alone. The cases sit on the edges: piece 3
  // of 4 fits while 4 and -1 do not, and 257 is one above kMaxTotalShares.
  std::vector<Case> cases = {
      {RemotePointer(4, {{0, 1}, {3, 2}}), true, 4},
      {RemotePointer(0, {}), true, 0},
      {RemotePointer(4, {{4, 1}}), false, 0},
      {RemotePointer(4, {{-1, 1}}), false, 0},
      {RemotePointer(257, {}), false, 0},
      {RemotePointer(-3, {}), false, 0},
  };
  for (const auto& c : cases) {
    auto res = SortLimits(none, c.pointer);
    ASSERT_EQ(res.has_value(), c.ok) << c.pointer.ShortDebugString();
    if (c.ok) EXPECT_EQ(res->size(), c.slots);
    else EXPECT_TRUE(kMetainfoError.Has(res.error()));
  }
  auto absent = SortLimits(none, std::nullopt);
  ASSERT_TRUE(absent.has_value());
  EXPECT_TRUE(absent->empty());
}

TEST_F(MetainfoClientTest, ListSegmentsPassesThrough) {
  Answer("ListSegments", [&](google::protobuf::Message* m) {
    auto* resp = static_cast<::metainfo::ListSegmentsResponse*>(m);
    auto* a = resp->add_items();
    // "zeta" precedes "alpha/" so that any sorting by the client would show.
    a->set_path("zeta");
    a->mutable_pointer()->set_segment_size(9);
    auto* b = resp->add_items();
    b->set_path("alpha/");
    b->set_is_prefix(true);
    resp->set_more(true);
  });
  // A negative limit and a full set of flag bits would reveal any clamping or narrowing on the
  // way.
  auto res = client_->ListSegments(ctx_, "bkt", "pre", "after", "before", true, -7, 0xFFFFFFFFu);
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  ASSERT_EQ(res->items.size(), 2u);
  EXPECT_EQ(res->items[0].path, "zeta");
  ASSERT_TRUE(res->items[0].pointer.has_value());
  EXPECT_EQ(res->items[0].pointer->segment_size(), 9);
  EXPECT_EQ(res->items[1].path, "alpha/");
  // An item sent without a pointer must stay absent and not turn into a default one.
  EXPECT_FALSE(res->items[1].pointer.has_value());
  EXPECT_TRUE(res->items[1].is_prefix);
  EXPECT_TRUE(res->more);

  auto calls = sat_->Calls("ListSegments");
  ASSERT_EQ(calls.size(), 1u);
  const auto& req = static_cast<const ::metainfo::ListSegmentsRequest&>(*calls[0].request);
  EXPECT_EQ(req.bucket(), "bkt");
  EXPECT_EQ(req.prefix(), "pre");
  EXPECT_EQ(req.start_after(), "after");
  EXPECT_EQ(req.end_before(), "before");
  EXPECT_TRUE(req.recursive());
  EXPECT_EQ(req.limit(), -7);
  EXPECT_EQ(req.meta_flags(), 0xFFFFFFFFu);
}

TEST(MetainfoNewClientTest, DialFailureIsClassified) {
  Context ctx;
  auto tc = testing::NewTestTransport(ctx);
  ASSERT_TRUE(tc.has_value());
  // Bounds the dial, so the test ends soon even if the connection attempt is not refused.
  auto [short_ctx, cancel] = context::WithTimeout(ctx, std::chrono::milliseconds(300));
  auto res = NewClient(short_ctx, *tc, "127.0.0.1:1", "k");
  ASSERT_FALSE(res.has_value());
  // Either outcome may come first: the refused connection, in the client's class, or the deadline
  // of the context.
  EXPECT_TRUE(kMetainfoError.Has(res.error()) || res.error().Is(context::kDeadlineExceeded)) << res.error().Message();
}

}  // namespace
}  // namespace kuvra::uplink::metainfo
