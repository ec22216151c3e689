/*
 * Drives uploads, downloads, deletions and repairs of erasure-coded pieces against test nodes that
 * SetUp starts anew for each test. A test picks a redundancy strategy, builds one order limit per
 * piece, sends seeded bytes through Put and gives the stored slots back to Get or Delete. Faults
 * and stalls set on the nodes decide which pieces succeed, and the nodes' own records show what
 * was dialled. A piece number is a position in the limit list, so slots keep their places from Put
 * through the result to Get.
 */
#include "pkg/storage/ec/client.h"

#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/pb/ids.h"
#include "platform/metrics/metrics.h"
#include "uplink/piecestore/testnode/testnode.h"

namespace kuvra::pkg::storage::ec {
namespace {

using namespace std::chrono_literals;
namespace testnode = uplink::piecestore::testnode;

// The value is moved out, so move-only results such as a node's unique_ptr can be unwrapped in one
// expression.
template <typename T>
T Must(Result<T> r) {
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return std::move(*r);
}

std::string Data(size_t n, uint8_t seed = 1) { return testnode::TestData(n, seed); }

// Reads to the end instead of stopping after length bytes, so a range that yields too much fails
// the comparison as well as one that yields too little.
std::string ReadRange(const ranger::RangerPtr& r, int64_t offset, int64_t length) {
  auto rc = Must(r->Range(Context(), offset, length));
  auto all = io::ReadAll(*rc);
  EXPECT_TRUE(all.has_value()) << all.error().Message();
  // Tests with failing nodes rely on this check to show that the trouble of single pieces stays
  // out of the close result.
  kuvra::Error close_err = rc->Close();
  EXPECT_FALSE(close_err) << close_err.Message();
  return all ? std::string(io::AsString(*all)) : std::string();
}

bool Has(const kuvra::Error& err, std::string_view text) { return err.Message().find(text) != std::string::npos; }

// With k = 2 a stripe is 2 * 256 = 512 bytes, the unit behind the piece sizes in the tests.
constexpr int kShareSize = 256;

class ECClientTest : public ::testing::Test {
 protected:
  static constexpr int kNodes = 6;

  void SetUp() override {
    for (int i = 0; i < kNodes; i++) nodes_.push_back(Must(testnode::Node::Start()));
    uplink_ = Must(testnode::NewUplink(transport::Timeouts{5s, 10s}));
    // Tests that need another grace, clock or executor build their own client over the same
    // transport.
    ec_ = NewClient(uplink_.transport, 4 << 20);
  }

  // Any k of the n pieces rebuild the data. A Put fails with fewer than repair pieces stored, and
  // optimal is the number of successes at which it stops waiting for the rest.
  eestream::RedundancyStrategy Strategy(int k, int n, int repair, int optimal) {
    auto es = Must(eestream::NewRSSchemeFor(k, n, kShareSize));
    return Must(eestream::NewRedundancyStrategy(es, repair, optimal));
  }

  // One slot per node index in order (-1: a null slot), pieces named by
  // seed.
  LimitList Limits(std::vector<int> node_index, uint8_t seed) {
    LimitList list;
    for (size_t i = 0; i < node_index.size(); i++) {
      if (node_index[i] < 0) {
        // The slot is kept, since leaving it out would shift the piece numbers behind it.
        list.push_back(nullptr);
        continue;
      }
      const auto& node = *nodes_[node_index[i]];
      // The piece ID follows the slot and not the node: {0, -1, 2} with seed 20 names pieces 20
      // and 22.
      auto slot = std::make_shared<::metainfo::AddressedOrderLimit>();
      *slot->mutable_limit() = testnode::LimitFor(node.ID(), testnode::TestPieceID(seed + static_cast<uint8_t>(i)));
      slot->mutable_storage_node_address()->set_address(node.Address());
      list.push_back(slot);
    }
    return list;
  }

  // The slots of limits whose piece was stored, the others null.
  static LimitList Stored(const LimitList& limits, const PutResult& r) {
    // Starts with all slots null, so the list keeps the length n that Get checks.
    LimitList out(limits.size());
    for (size_t i = 0; i < limits.size(); i++) {
      if (r.hashes[i]) out[i] = limits[i];
    }
    return out;
  }

  // Deletions are not part of the sum, only recorded uploads and downloads.
  int Contacted() const {
    int n = 0;
    for (const auto& node : nodes_) n += static_cast<int>(node->Uploads().size() + node->Downloads().size());
    return n;
  }

  // Indexed by the node numbers given to Limits. Members are destroyed in reverse order, so the
  // fixture lets go of its client before the nodes.
  std::vector<std::unique_ptr<testnode::Node>> nodes_;
  testnode::Uplink uplink_;
  std::shared_ptr<Client> ec_;
};

// A Put may be cut short once the repair threshold is met, so the test accepts three or more
// stored pieces and goes on with those the result names.
TEST_F(ECClientTest, PutThenGetRanges) {
  auto rs = Strategy(2, 5, 3, 4);
  const auto limits = Limits({0, 1, 2, 3, 4}, 1);
  const std::string data = Data(10000);
  io::BytesReader in(io::Bytes(data.begin(), data.end()));

  PutResult put = Must(ec_->Put(Context(), limits, rs, in, Time()));
  int stored = 0;
  for (size_t i = 0; i < limits.size(); i++) {
    ASSERT_EQ(put.nodes[i] == nullptr, put.hashes[i] == nullptr);
    if (!put.hashes[i]) continue;
    stored++;
    EXPECT_EQ(put.nodes[i]->id(), limits[i]->limit().storage_node_id());
    EXPECT_EQ(put.nodes[i]->address().address(), limits[i]->storage_node_address().address());
    EXPECT_EQ(put.hashes[i]->piece_id(), limits[i]->limit().piece_id());
    EXPECT_FALSE(put.hashes[i]->signature().empty());
  }
  EXPECT_GE(stored, 3);
  for (const auto& node : nodes_) {
    for (const auto& rec : node->Uploads()) EXPECT_EQ(rec.problem, "");
  }

  // 10000 bytes with 512-byte stripes: pieces of 5120 bytes hold the data
  // and its padding.
  const int contacted = Contacted();
  // 20 stripes of 512 bytes cover the data, and a piece holds one 256-byte share of each: 20 * 256
  // = 5120. Size has to report the length passed in, without the padding.
  auto r = Must(ec_->Get(Context(), Stored(limits, put), rs.Scheme(), 10000));
  EXPECT_EQ(r->Size(), 10000);
  EXPECT_EQ(Contacted(), contacted) << "Get dials nothing before a read";
  EXPECT_EQ(ReadRange(r, 0, 10000), data);
  // Both ends fall inside a stripe: 4999 is byte 391 of stripe 9, and the last byte, 6232, is byte
  // 88 of stripe 12.
  EXPECT_EQ(ReadRange(r, 4999, 1234), data.substr(4999, 1234));
  // The last byte of data, directly before the padding.
  EXPECT_EQ(ReadRange(r, 9999, 1), data.substr(9999, 1));
  for (const auto& node : nodes_) {
    for (const auto& rec : node->Downloads()) {
      EXPECT_EQ(rec.problem, "");
      EXPECT_LE(rec.offset + rec.size, 5120);
    }
  }
}

TEST_F(ECClientTest, GetSizes) {
  // 29 of 30 pieces with 1 KiB shares: 100000 bytes pad to 118784, pieces
  // of 4096 bytes; the reader ends after exactly 100000 bytes.
  auto es = Must(eestream::NewRSSchemeFor(29, 30, 1024));
  LimitList limits;
  for (int i = 0; i < 30; i++) {
    // Node 0 gets pieces 0, 6, 12, 18 and 24, and so on round the six nodes.
    const int node = i % kNodes;
    auto slot = std::make_shared<::metainfo::AddressedOrderLimit>();
    *slot->mutable_limit() = testnode::LimitFor(nodes_[node]->ID(), testnode::TestPieceID(100 + i));
    slot->mutable_storage_node_address()->set_address(nodes_[node]->Address());
    limits.push_back(slot);
  }
  const std::string data = Data(100000, 7);
  io::BytesReader in(io::Bytes(data.begin(), data.end()));
  // The pieces are put straight on the nodes (the strategy refuses the
  // same node twice in a Put, but a download does not care).
  auto rs = Must(eestream::NewRedundancyStrategy(es, 0, 0));
  std::vector<io::Bytes> pieces(30);
  // A stripe is 29 * 1024 = 29696 bytes, and four of them make 118784. Get is told the true size,
  // so the 18784 filler bytes must not show up in the read.
  std::string padded = data + std::string(118784 - 100000, '\0');
  for (int s = 0; s < 4; s++) {
    auto stripe = io::AsBytes(padded).subspan(s * 29696, 29696);
    // An error converts to true, so ASSERT_FALSE demands success. Appending the shares in stripe
    // order gives each piece 4 * 1024 = 4096 bytes.
    ASSERT_FALSE(es->Encode(stripe, [&](int num, io::ConstByteSpan share) {
      pieces[num].insert(pieces[num].end(), share.begin(), share.end());
    }));
  }
  for (int i = 0; i < 30; i++) {
    ASSERT_EQ(pieces[i].size(), 4096u);
    nodes_[i % kNodes]->PutPiece(testnode::TestPieceID(100 + i), std::string(io::AsString(pieces[i])));
  }
  auto r = Must(ec_->Get(Context(), limits, es, 100000));
  EXPECT_EQ(r->Size(), 100000);
  EXPECT_EQ(ReadRange(r, 0, 100000), data);
  for (const auto& node : nodes_) {
    for (const auto& rec : node->Downloads()) EXPECT_LE(rec.offset + rec.size, 4096);
  }
  (void)rs;
}

// Messages are compared word for word, and the contact count at the end has to be zero, so a check
// that moved behind the first dial would fail here.
TEST_F(ECClientTest, ArgumentsRefusedBeforeAnythingIsDialled) {
  auto rs = Strategy(2, 4, 3, 4);
  const std::string data = Data(1000);
  auto no_limit = Limits({0, 1, 2, 3}, 10);
  auto bare = std::make_shared<::metainfo::AddressedOrderLimit>();
  // A present slot without an order limit is not the same as a null one: null skips the piece,
  // this is an error that names it.
  no_limit[2] = bare;
  struct Case {
    const char* name;
    LimitList limits;
    std::string want;
  } cases[] = {
      {"list too short", Limits({0, 1, 2}, 10),
       "ecclient error: size of limits slice (3) does not match total count (4) of erasure scheme"},
      {"too few present", Limits({0, -1, 2, -1}, 10),
       "ecclient error: number of non-nil limits (2) is less than repair threshold (3) of erasure scheme"},
      {"same node twice", Limits({0, 1, 1, 2}, 10), "ecclient error: duplicated nodes are not allowed"},
      {"slot without order limit", no_limit, "ecclient error: order limit missing for piece 2"},
  };
  // A case trips one check and passes those before it: {0, -1, 2, -1} has the right length of 4
  // but two present slots, below the threshold of 3.
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    io::BytesReader in(io::Bytes(data.begin(), data.end()));
    auto put = ec_->Put(Context(), tc.limits, rs, in, Time());
    ASSERT_FALSE(put.has_value());
    EXPECT_EQ(put.error().Message(), tc.want);
  }
  struct GetCase {
    const char* name;
    LimitList limits;
    int64_t size;
    std::string want;
  } get_cases[] = {
      {"list too long", Limits({0, 1, 2, 3, 4}, 10), 1000,
       "ecclient error: size of limits slice (5) does not match total count (4) of erasure scheme"},
      {"too few present", Limits({0, -1, -1, -1}, 10), 1000,
       "ecclient error: number of non-nil limits (1) is less than required count (2) of erasure scheme"},
      {"negative size", Limits({0, 1, 2, 3}, 10), -1, "ecclient error: invalid segment size -1"},
      {"size too large to pad", Limits({0, 1, 2, 3}, 10), INT64_MAX,
       "ecclient error: invalid segment size 9223372036854775807"},
  };
  // Get measures the present slots against the two pieces that decoding needs and not against the
  // repair threshold. INT64_MAX is refused because rounding it up to a whole stripe would
  // overflow.
  for (auto& tc : get_cases) {
    SCOPED_TRACE(tc.name);
    auto get = ec_->Get(Context(), tc.limits, rs.Scheme(), tc.size);
    ASSERT_FALSE(get.has_value());
    EXPECT_EQ(get.error().Message(), tc.want);
  }
  EXPECT_EQ(Contacted(), 0);
}

TEST_F(ECClientTest, NullSlotsAndZeroNodeIDs) {
  auto rs = Strategy(2, 5, 3, 5);
  // Slot 1 is null; slots 3 and 4 name the zero node ID (not duplicates of
  // each other, but no node proves that ID, so they fail).
  auto limits = Limits({0, -1, 2, 3, 4}, 20);
  for (int i : {3, 4}) {
    // Slots are shared pointers, so the change goes into a copy and other holders of the old slot
    // do not see it.
    auto slot = std::make_shared<::metainfo::AddressedOrderLimit>(*limits[i]);
    slot->mutable_limit()->set_storage_node_id(std::string(32, '\0'));
    limits[i] = slot;
  }
  // With slot 3 on its real node again, 0, 2 and 3 can succeed, exactly the repair threshold. In
  // limits only 0 and 2 can, one too few.
  auto limits_ok = limits;
  // Node 3 sits at position 3 of the helper list so that its piece ID comes out as 20 + 3 = 23.
  limits_ok[3] = Limits({-1, -1, -1, 3}, 20)[3];
  const std::string data = Data(3000, 2);
  io::BytesReader in(io::Bytes(data.begin(), data.end()));

  auto put = ec_->Put(Context(), limits, rs, in, Time());
  ASSERT_FALSE(put.has_value());
  // Once the uploads still under way cannot reach the threshold, the rest
  // are cut: how many had succeeded by then depends on timing.
  EXPECT_THAT(put.error().Message(),
              ::testing::MatchesRegex("ecclient error: successful puts \\([0-2]\\) less than repair threshold \\(3\\)"));

  // The first Put may have read from its reader, so the second needs a new one.
  io::BytesReader in2(io::Bytes(data.begin(), data.end()));
  PutResult ok = Must(ec_->Put(Context(), limits_ok, rs, in2, Time()));
  EXPECT_EQ(ok.nodes[1], nullptr);
  EXPECT_EQ(ok.hashes[1], nullptr);
  EXPECT_EQ(ok.hashes[4], nullptr);
  for (int i : {0, 2, 3}) EXPECT_NE(ok.hashes[i], nullptr) << i;
  // Get sees null slots at 1 and 4 and decodes from the three left, one more than it needs.
  EXPECT_EQ(ReadRange(Must(ec_->Get(Context(), Stored(limits_ok, ok), rs.Scheme(), 3000)), 0, 3000), data);
}

// With three of five nodes refusing, two successes are the most there can be. The Put may give up
// before the good nodes have answered, so the message may also say 0 or 1.
TEST_F(ECClientTest, TooFewNodesStore) {
  auto rs = Strategy(2, 5, 3, 4);
  for (int i : {1, 2, 3}) nodes_[i]->SetFault(testnode::Fault::kFailUpload);
  const std::string data = Data(2000);
  io::BytesReader in(io::Bytes(data.begin(), data.end()));
  auto put = ec_->Put(Context(), Limits({0, 1, 2, 3, 4}, 30), rs, in, Time());
  ASSERT_FALSE(put.has_value());
  EXPECT_THAT(put.error().Message(),
              ::testing::MatchesRegex("ecclient error: successful puts \\([0-2]\\) less than repair threshold \\(3\\)"));
}

// A Put whose arguments pass their checks and whose uploads then fail is
// counted as a failure of the traced task, not as a success.
TEST_F(ECClientTest, FailedPutsAreCountedAsErrors) {
  // The counters are kept per package and function, not per fixture, so earlier tests may have
  // raised them and only differences are compared.
  auto& put_task = platform::metrics::Package("pkg/storage/ec").Function("Put");
  const int64_t errors = put_task.Errors(), successes = put_task.Successes();
  auto rs = Strategy(2, 5, 3, 4);
  for (int i : {1, 2, 3}) nodes_[i]->SetFault(testnode::Fault::kFailUpload);
  for (int round = 0; round < 3; round++) {
    const std::string data = Data(500);
    io::BytesReader in(io::Bytes(data.begin(), data.end()));
    // The piece IDs start at 40, 50 and 60 in the three rounds, so no round reuses those of
    // another.
    EXPECT_FALSE(ec_->Put(Context(), Limits({0, 1, 2, 3, 4}, static_cast<uint8_t>(40 + 10 * round)), rs, in, Time()));
  }
  EXPECT_EQ(put_task.Errors() - errors, 3);
  EXPECT_EQ(put_task.Successes() - successes, 0);
}

// The thresholds choose when the cut starts, the grace how long a commit under way may still
// answer. In the first case four quick nodes reach optimal = 4 and node 4 stalls far past 20 ms,
// so 4 are stored; in the last its 300 ms stall ends within 1500 ms, so 5 are.
TEST_F(ECClientTest, LongTailIsCut) {
  struct Case {
    const char* name;
    int k, n, repair, optimal;
    std::vector<int> slow;  // node indexes that stall before they answer a commit
    int want_stored;
    // The stall is also longer than the 10 s allowed for the whole Put, so waiting a slow node out
    // would fail the test.
    std::chrono::milliseconds stall = 20s;
    std::chrono::milliseconds min_commit_grace = 20ms;
  } cases[] = {
      // The slow node's commit, under way at the cut, never answers: it is
      // cut once the grace has passed, well before put-min-stall.
      {"success threshold cancels the rest", 2, 5, 3, 4, {4}, 4},
      {"timer cuts the slow ones", 2, 5, 3, 5, {3, 4}, 3},
      {"equal thresholds only start the timer", 2, 5, 3, 3, {4}, 4},
      // Every byte was sent and the node may already be storing it: a
      // commit that answers within the grace is in the result rather than
      // a holder nobody knows of.
      {"a commit under way within the grace is not cut", 2, 5, 3, 4, {4}, 5, 300ms, 1500ms},
  };
  uint8_t seed = 40;
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The cases share the nodes, so stalls from the previous case are cleared first.
    for (auto& node : nodes_) node->SetStall(0ms);
    for (int i : tc.slow) nodes_[i]->SetStall(tc.stall);
    // With repair = optimal = 3 and four quick nodes the fourth piece is still stored, because
    // reaching 3 starts the timer instead of cutting at once.
    auto rs = Strategy(tc.k, tc.n, tc.repair, tc.optimal);
    std::vector<int> idx;
    for (int i = 0; i < tc.n; i++) idx.push_back(i);
    const auto limits = Limits(idx, seed);
    // Advanced before the data is made, which is why the piece ID below is taken from seed - 10.
    seed += 10;
    const std::string data = Data(4000, seed);
    io::BytesReader in(io::Bytes(data.begin(), data.end()));
    const auto start = std::chrono::steady_clock::now();
    Config config;
    config.min_commit_grace = tc.min_commit_grace;
    PutResult put = Must(NewClient(uplink_.transport, config)->Put(Context(), limits, rs, in, Time()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    int stored = 0;
    for (const auto& h : put.hashes) stored += h != nullptr;
    EXPECT_EQ(stored, tc.want_stored);
    // 20 s against 20 ms gives false, 300 ms against 1500 ms gives true.
    const bool slow_stored = tc.stall < tc.min_commit_grace;
    for (int i : tc.slow) {
      EXPECT_EQ(put.hashes[i] != nullptr, slow_stored) << i;
      // The node is asked as well, since the hashes show only what the client knows.
      EXPECT_EQ(nodes_[i]->Piece(testnode::TestPieceID(static_cast<uint8_t>(seed - 10 + i))).has_value(), slow_stored);
    }
  }
  for (auto& node : nodes_) node->SetStall(0ms);
}

TEST_F(ECClientTest, CallerCancelsPut) {
  for (auto& node : nodes_) node->SetStall(20s);
  auto rs = Strategy(2, 5, 3, 4);
  const std::string data = Data(4000);
  io::BytesReader in(io::Bytes(data.begin(), data.end()));
  auto [ctx, cancel] = context::WithCancel(Context());
  // Waiting for a stall on node 0 makes sure the Put is past its checks and held by the nodes when
  // the cancel comes; a fixed sleep could fire too early. The jthread joins at the end of the
  // scope, so it does not outlive the fixture.
  std::jthread canceller([this, cancel = cancel] {
    EXPECT_TRUE(nodes_[0]->AwaitStalls(1));  // the upload is held by the stalling nodes
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto put = ec_->Put(ctx, Limits({0, 1, 2, 3, 4}, 60), rs, in, Time());
  // The stalls last 20 s, so an end within 10 s comes from the cancel.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_FALSE(put.has_value());
  // A cancel by the caller is told apart from too few successes, which has its own message.
  EXPECT_EQ(put.error().Message(), "ecclient error: upload cancelled by user");
  for (auto& node : nodes_) node->SetStall(0ms);
}

TEST_F(ECClientTest, GetSurvivesMissingPieces) {
  // Both thresholds equal n, so a Put that succeeds has stored all five pieces.
  auto rs = Strategy(2, 5, 5, 5);
  const auto limits = Limits({0, 1, 2, 3, 4}, 70);
  const std::string data = Data(6000, 3);
  io::BytesReader in(io::Bytes(data.begin(), data.end()));
  Must(ec_->Put(Context(), limits, rs, in, Time()));
  // One node lost its piece, another fails in the middle of a read: the
  // decoder reads around both (and does not report their close failures).
  ASSERT_FALSE(ec_->Delete(Context(), LimitList{limits[0], nullptr, nullptr, nullptr, nullptr}));
  // Pieces 1, 2 and 4 are left, one more than decoding needs.
  nodes_[3]->SetFault(testnode::Fault::kFailDownload);
  EXPECT_EQ(ReadRange(Must(ec_->Get(Context(), limits, rs.Scheme(), 6000)), 0, 6000), data);
}

TEST_F(ECClientTest, SlowNodeDoesNotHoldUpGet) {
  auto rs = Strategy(2, 5, 5, 5);
  const auto limits = Limits({0, 1, 2, 3, 4}, 75);
  const std::string data = Data(6000, 5);
  io::BytesReader in(io::Bytes(data.begin(), data.end()));
  Must(ec_->Put(Context(), limits, rs, in, Time()));
  // Set after the Put, which needs all five nodes. Four pieces can still answer at once and two
  // are enough, so a read that waited for this one would break the 5 s limit.
  nodes_[1]->SetStall(20s);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ReadRange(Must(ec_->Get(Context(), limits, rs.Scheme(), 6000)), 0, 6000), data);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  nodes_[1]->SetStall(0ms);
}

TEST_F(ECClientTest, Delete) {
  auto rs = Strategy(2, 4, 4, 4);
  const auto limits = Limits({0, 1, 2, 3}, 80);
  const std::string data = Data(1000);
  io::BytesReader in(io::Bytes(data.begin(), data.end()));
  Must(ec_->Put(Context(), limits, rs, in, Time()));

  // An empty list has no slot that could fail.
  EXPECT_FALSE(ec_->Delete(Context(), LimitList{}));
  // Some deletions failing is no failure (node 1 refuses).
  nodes_[1]->SetFault(testnode::Fault::kFailDelete);
  EXPECT_FALSE(ec_->Delete(Context(), limits));
  // The refusal of node 1 must not keep the other nodes from dropping their pieces.
  for (int i : {0, 2, 3}) EXPECT_FALSE(nodes_[i]->Piece(testnode::TestPieceID(80 + i)).has_value());
  EXPECT_TRUE(nodes_[1]->Piece(testnode::TestPieceID(81)).has_value());

  // Every slot failing is: the pieces are gone now, so each node answers
  // "piece not found" (node 1 still refuses).
  kuvra::Error all = ec_->Delete(Context(), limits);
  // The call fails when as many slots failed as the list is long: 4 of 4 here, but 3 of 4 in the
  // list below, where the null slot adds to the length and not to the failures.
  ASSERT_TRUE(all);
  EXPECT_TRUE(uplink::piecestore::kPiecestoreError.Has(all)) << all.Message();
  // ... unless a slot is null.
  EXPECT_FALSE(ec_->Delete(Context(), LimitList{limits[0], nullptr, limits[2], limits[3]}));
}

TEST_F(ECClientTest, Repair) {
  auto rs = Strategy(2, 5, 3, 4);
  const std::string data = Data(3000, 9);
  // Pieces 0 and 1 exist elsewhere (null slots); the target is
  // 4 - 2 = 2 of the three present slots.
  io::BytesReader in(io::Bytes(data.begin(), data.end()));
  PutResult r = Must(ec_->Repair(Context(), Limits({-1, -1, 2, 3, 4}, 90), rs, in, Time(), 10s));
  int stored = 0;
  for (const auto& h : r.hashes) stored += h != nullptr;
  // The third upload may finish before it is cut, so 3 is allowed too.
  EXPECT_GE(stored, 2);

  // Node 4 alone can succeed, one below the target of 2. The count of 1 is compared exactly, so
  // Repair has to wait for that node even though the target is already out of reach.
  for (int i : {2, 3}) nodes_[i]->SetFault(testnode::Fault::kFailUpload);
  io::BytesReader in2(io::Bytes(data.begin(), data.end()));
  auto failed = ec_->Repair(Context(), Limits({-1, -1, 2, 3, 4}, 100), rs, in2, Time(), 10s);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(),
            "ecclient error: successful nodes count (1) does not match optimal count (2) of erasure scheme");

  io::BytesReader in3(io::Bytes(data.begin(), data.end()));
  // Slots 2 and 3 have different piece IDs, 112 and 113, but one node, and that is enough to
  // refuse the list.
  auto dup = ec_->Repair(Context(), Limits({-1, -1, 4, 4, 5}, 110), rs, in3, Time(), 10s);
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().Message(), "ecclient error: duplicated nodes are not allowed");
  (void)Has;
}

// A node that serves wrong bytes and one that never answers a download
// (at 2 of 6, five answering pieces correct one wrong share): the read is
// right and ends promptly, whichever pieces the decoder starts with.
TEST_F(ECClientTest, GetAroundCorruptingAndSilentNodes) {
  // Correcting one wrong share takes two shares more than the k = 2 needed to decode, so 4 would
  // do, and 5 are left without the silent node. Thresholds of 6 make sure all pieces are stored
  // first.
  auto rs = Strategy(2, 6, 6, 6);
  const auto limits = Limits({0, 1, 2, 3, 4, 5}, 140);
  const std::string data = Data(20000, 8);
  io::BytesReader in(io::Bytes(data.begin(), data.end()));
  Must(ec_->Put(Context(), limits, rs, in, Time()));
  for (int i : {1}) {
    const PieceID id = testnode::TestPieceID(static_cast<uint8_t>(140 + i));
    std::string piece = *nodes_[i]->Piece(id);
    // The mask changes every byte and keeps the length, so no share of the piece is right and its
    // size gives nothing away.
    for (char& c : piece) c = static_cast<char>(c ^ 0x33);
    nodes_[i]->PutPiece(id, piece);
  }
  nodes_[2]->SetStall(60s);
  // A single read might happen to start with good pieces only.
  for (int round = 0; round < 4; round++) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ReadRange(Must(ec_->Get(Context(), limits, rs.Scheme(), 20000)), 0, 20000), data) << round;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  }
  nodes_[2]->SetStall(0ms);
}

// Without threads for its transfers a request fails in ErrResources before
// anything is read, dialled or stored; it works again once there are.
TEST_F(ECClientTest, NoThreadsIsAnErrorOfTheRequest) {
  // Declared before the client, which is given a plain pointer to it and so is destroyed first.
  env::Executor ex({.max_threads = 64});
  Config config;
  config.executor = &ex;
  auto ec = NewClient(uplink_.transport, config);
  auto rs = Strategy(2, 5, 3, 4);
  const auto limits = Limits({0, 1, 2, 3, 4}, 120);
  const std::string data = Data(3000, 4);
  // Threads can be lacking in two ways: the executor turns the request away, or it lets it in and
  // cannot create them. The caller has to see the same error class for both.
  for (auto inject : {0, 1}) {
    SCOPED_TRACE(inject == 0 ? "admission refused" : "thread creation fails");
    const int contacted = Contacted();
    if (inject == 0) {
      ex.Inject().refuse_admission = true;
    } else {
      // Far above the number of pieces, so the Put and the Delete of this round both run into it.
      ex.Inject().thread_failures = 1000;
    }
    io::BytesReader in(io::Bytes(data.begin(), data.end()));
    auto put = ec->Put(Context(), limits, rs, in, Time());
    ASSERT_FALSE(put.has_value());
    EXPECT_TRUE(env::ErrResources.Has(put.error())) << put.error().Message();
    // Both classes hold at once: one gives the cause, the other the client it came through.
    EXPECT_TRUE(kECClientError.Has(put.error()));
    auto rest = io::ReadAll(in);
    ASSERT_TRUE(rest.has_value());
    EXPECT_EQ(rest->size(), data.size()) << "nothing of the data was read";
    kuvra::Error del = ec->Delete(Context(), limits);
    EXPECT_TRUE(env::ErrResources.Has(del)) << del.Message();
    EXPECT_EQ(Contacted(), contacted);
    // Both are cleared whichever was set, so the next round meets its own failure alone and the
    // Put after the loop meets none.
    ex.Inject().refuse_admission = false;
    ex.Inject().thread_failures = 0;
  }
  io::BytesReader in(io::Bytes(data.begin(), data.end()));
  PutResult put = Must(ec->Put(Context(), limits, rs, in, Time()));
  auto got = Must(ec->Get(Context(), Stored(limits, put), rs.Scheme(), 3000));
  // Refusal starts after Get has returned, so the error has to come from opening the range. The
  // same ranger then serves the read once threads are there again.
  ex.Inject().refuse_admission = true;
  auto range = got->Range(Context(), 0, 3000);
  ASSERT_FALSE(range.has_value());
  EXPECT_TRUE(env::ErrResources.Has(range.error())) << range.error().Message();
  ex.Inject().refuse_admission = false;
  EXPECT_EQ(ReadRange(got, 0, 3000), data);
  // Failed requests have to give their reservations back as well as successful ones.
  EXPECT_EQ(ex.Reserved(), 0);
}

// Silent nodes below the repair threshold: the upload gives up once the
// first piece's time, stretched, has passed, and commits nothing.
TEST_F(ECClientTest, PutBelowTheRepairThresholdWithSilentNodesFailsWithinTheBound) {
  // The bound runs on this clock, so the test moves time by hand instead of waiting it out.
  env::FakeClock clock;
  Config config;
  config.clock = &clock;
  auto ec = NewClient(uplink_.transport, config);
  auto rs = Strategy(2, 5, 3, 4);
  // Nodes 0 and 1 can succeed, one short of the threshold, and the stalls outlast the 10 s wait
  // below.
  for (int i : {2, 3, 4}) nodes_[i]->SetStall(60s);
  const auto limits = Limits({0, 1, 2, 3, 4}, 130);
  const std::string data = Data(3000, 6);
  io::BytesReader in(io::Bytes(data.begin(), data.end()));
  // Put blocks until it gives up, so it runs on a thread of its own while this one moves the
  // clock.
  auto put = std::async(std::launch::async, [&] { return ec->Put(Context(), limits, rs, in, Time()); });
  ASSERT_TRUE(clock.AwaitPending(1)) << "the bound is armed at the first success";
  // The fake clock stands still, so the Put must keep waiting for the silent nodes.
  EXPECT_EQ(put.wait_for(100ms), std::future_status::timeout);
  // On this clock the first piece took no time, and zero stretched is still zero, so the minimum
  // sets the bound.
  clock.Advance(config.put_min_stall);
  ASSERT_EQ(put.wait_for(10s), std::future_status::ready);
  auto r = put.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), ::testing::HasSubstr("less than repair threshold (3)"));
  for (int i : {2, 3, 4}) {
    EXPECT_FALSE(nodes_[i]->Piece(testnode::TestPieceID(static_cast<uint8_t>(130 + i))).has_value());
  }
  for (auto& node : nodes_) node->SetStall(0ms);
}

}  // namespace
}  // namespace kuvra::pkg::storage::ec
