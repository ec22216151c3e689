/*
 * Checks the key, scheme, timestamp and look-ahead helpers directly, and the store against a test
 * satellite that records its calls and shows its pointers. The store tests share a fixture with an
 * inline threshold of 8 bytes and write through its Put helper, which counts how often the store
 * asks for the segment key. They then compare three views of a segment: what the store answers,
 * what the satellite holds and which requests it received.
 */
#include "pkg/storage/segments/store.h"

#include <gtest/gtest.h>

#include <set>

#include "pkg/storage/segments/peek.h"
#include "platform/metrics/metrics.h"
#include "storage/storage.h"
#include "testing/storagestack/storagestack.h"
#include "uplink/metainfo/testsatellite.h"

namespace kuvra::pkg::storage::segments {
namespace {

using uplink::metainfo::testing::TestSatellite;
namespace storagestack = ::kuvra::testing::storagestack;

// Accepted keys are compared part by part, refused ones by their whole message, so the error texts
// are fixed here too. The table covers signs after "s", empty path components, missing bucket or
// path, and a number too large for 64 bits.
TEST(SplitSegmentKeyTest, Table) {
  struct Case {
    std::string key;
    bool ok;
    SegmentKey want;
    std::string err;
  };
  std::vector<Case> cases = {
      {"l/bucket/a/b//c", true, {"bucket", "a/b//c", -1}, ""},
      {"s12/bucket/p", true, {"bucket", "p", 12}, ""},
      {"s+3/b/p", true, {"b", "p", 3}, ""},
      {"s-2/b/p", true, {"b", "p", -2}, ""},
      {"l/bucket", true, {"bucket", "", -1}, ""},
      {"l/bucket/", true, {"bucket", "", -1}, ""},
      {"l", true, {"", "", -1}, ""},
      {"x1/b/p", false, {}, "segment error: invalid segment component: x1"},
      {"ll/b/p", false, {}, "segment error: invalid segment component: ll"},
      {"/b/p", false, {}, "segment error: invalid segment component: "},
      {"s/b/p", false, {}, "segment error: strconv.ParseInt: parsing \"\": invalid syntax"},
      {"sx/b/p", false, {}, "segment error: strconv.ParseInt: parsing \"x\": invalid syntax"},
      {"s99999999999999999999/b", false, {}, "segment error: strconv.ParseInt: parsing \"99999999999999999999\": value out of range"},
  };
  for (const auto& c : cases) {
    auto got = SplitSegmentKey(c.key);
    // Fatal on a mismatch, because the lines below read the value or the error that the case
    // promises.
    ASSERT_EQ(got.has_value(), c.ok) << c.key;
    if (c.ok) {
      EXPECT_EQ(got->bucket, c.want.bucket) << c.key;
      EXPECT_EQ(got->path, c.want.path) << c.key;
      EXPECT_EQ(got->index, c.want.index) << c.key;
    } else {
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

TEST(CalcNeededNodesTest, Table) {
  struct Case {
    int32_t min_req, success, total, want;
  };
  // The cases follow the steps of the formula. 29/80/130 adds 29 * 50 / 80 = 18 and gives 47;
  // 4/8/8 adds 0, raised to 1; 29/0/95 skips the division and adds 1; 29/80/40 adds -1160 / 80,
  // cut to -14, and gives 15.
  for (const Case& c : {Case{29, 80, 95, 34}, Case{29, 80, 130, 47}, Case{20, 40, 50, 25}, Case{4, 8, 8, 5},
                        Case{29, 0, 95, 30}, Case{29, 80, 40, 15}}) {
    ::pointerdb::RedundancyScheme rs;
    rs.set_min_req(c.min_req);
    rs.set_success_threshold(c.success);
    rs.set_total(c.total);
    EXPECT_EQ(CalcNeededNodes(&rs), c.want) << c.min_req << "/" << c.success << "/" << c.total;
  }
  EXPECT_EQ(CalcNeededNodes(nullptr), 0);
}

// Readers that give their data in small pieces, then fail or end.
using ChunkReader = storagestack::DataThenReader;
// Smaller than some of the look-aheads below, so IsLargerThan has to loop: with a threshold of 4
// it wants 5 bytes and needs more than one read.
constexpr size_t kChunk = 3;

// Uses EXPECT and an empty fallback because a fatal gtest assertion cannot be used in a function
// that returns a value.
std::string ReadRest(io::Reader& r) {
  auto all = io::ReadAll(r);
  EXPECT_TRUE(all.has_value());
  return all ? std::string(io::AsString(*all)) : "";
}

TEST(PeekThresholdReaderTest, LooksAheadOnce) {
  struct Case {
    std::string data;
    int64_t threshold;
    bool larger;
  };
  // The cases sit on both sides of the threshold: 4 bytes against 4 are not larger, 5 are. In the
  // last one only 3 of 10 bytes are read ahead, so ReadRest crosses from the buffer to the wrapped
  // reader.
  for (const Case& c : {Case{"", 0, false}, Case{"abcd", 4, false}, Case{"abcde", 4, true}, Case{"abcdefghij", 2, true}}) {
    ChunkReader src(c.data, io::ErrEOF, kChunk);
    PeekThresholdReader peek(src);
    auto larger = peek.IsLargerThan(c.threshold);
    ASSERT_TRUE(larger.has_value());
    EXPECT_EQ(*larger, c.larger) << c.data;
    EXPECT_EQ(ReadRest(peek), c.data);  // every byte, in order
  }

  ChunkReader src("abc", io::ErrEOF, kChunk);
  PeekThresholdReader twice(src);
  ASSERT_TRUE(twice.IsLargerThan(1).has_value());
  EXPECT_EQ(twice.IsLargerThan(1).error().Message(), "segment error: IsLargerThan can't be called more than once");

  // Shares src with the reader above, which has already taken bytes from it. That does not matter,
  // since Read sets its flag before it reads and the refusal depends on the flag alone.
  PeekThresholdReader after_read(src);
  uint8_t b[1];
  after_read.Read(b);
  EXPECT_EQ(after_read.IsLargerThan(1).error().Message(),
            "segment error: IsLargerThan can't be called after Read has been called");

  const kuvra::Error broken = kuvra::Error::New("broken body");
  ChunkReader failing("ab", broken, kChunk);
  PeekThresholdReader peek_fail(failing);
  // Wants 11 bytes but gets 2 before the failure. The comparison below expects the very same
  // error, without the segment class around it.
  auto res = peek_fail.IsLargerThan(10);
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error() == broken);
}

// Starts a stack for each test with a threshold small enough for short literals to fall on either
// side of it.
class SegmentStoreTest : public storagestack::StackTest {
 protected:
  storagestack::Options StackOptions() const override {
    return {.rs = {.min_req = 2, .total = 4, .repair_threshold = 3, .success_threshold = 4, .erasure_share_size = 16},
            .inline_threshold = kThreshold};
  }
  void SetUp() override {
    StackTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function only, so this line can still
    // run without a stack.
    store_ = stack_ ? stack_->segments : nullptr;
  }

  // Adds to calls without resetting it, so a test sees 0 when Put fails before it asks for the
  // key.
  Result<Meta> Put(const std::string& data, const std::string& key, const std::string& meta, int* calls) {
    io::BytesReader r(data);
    return store_->Put(ctx_, r, Time(), [&]() -> Result<SegmentInfo> {
      ++*calls;
      return SegmentInfo{key, meta};
    });
  }

  static constexpr int64_t kThreshold = 8;
  std::shared_ptr<Store> store_;
};

// The scopes of the satellite's services are listed beside the store's own,
// as the debug endpoint and telemetry have always shown them.
TEST(SegmentStoreScopesTest, SatelliteScopesAreRegistered) {
  // A set folds equal names together, so the counts below tell whether a scope is listed, not how
  // often.
  std::set<std::string> names;
  metrics::Registry::Default().ForEachScope([&](const metrics::Scope& s) { names.insert(s.name()); });
  for (const char* want : {"pkg/storage/segments", "pkg/overlay", "pkg/accounting", "satellite/console",
                           "satellite/orders", "satellite/metainfo"}) {
    EXPECT_EQ(names.count(want), 1u) << want;
  }
}

TEST_F(SegmentStoreTest, InlineSegmentsRoundTrip) {
  // The two ends of the inline range: no data at all, and exactly as many bytes as the threshold.
  for (const std::string& data : {std::string(), std::string(kThreshold, 'x')}) {
    int calls = 0;
    auto meta = Put(data, "s4/bkt/enc/path", "m", &calls);
    ASSERT_TRUE(meta.has_value()) << meta.error().Message();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(meta->size, static_cast<int64_t>(data.size()));
    EXPECT_EQ(meta->data, "m");
    EXPECT_FALSE(meta->modified.IsZero());

    auto pointers = sat_->Pointers();
    auto it = pointers.find({"bkt", "enc/path", 4});
    ASSERT_NE(it, pointers.end());
    EXPECT_EQ(it->second.type(), ::pointerdb::Pointer::INLINE);
    EXPECT_EQ(it->second.inline_segment(), data);
    EXPECT_EQ(it->second.metadata(), "m");
    EXPECT_FALSE(it->second.has_expiration_date());
    // The satellite's record grows over both rounds, so the latest commit is the one to look at.
    auto commits = sat_->Calls("CommitSegment");
    ASSERT_FALSE(commits.empty());
    EXPECT_EQ(static_cast<const ::metainfo::SegmentCommitRequest&>(*commits.back().request).original_limits_size(),
              0);
    EXPECT_TRUE(sat_->Calls("CreateSegment").empty());

    auto got = store_->Get(ctx_, "s4/bkt/enc/path");
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    auto rc = got->ranger->Range(ctx_, 0, got->ranger->Size());
    ASSERT_TRUE(rc.has_value());
    EXPECT_EQ(ReadRest(**rc), data);
    EXPECT_EQ(got->meta.data, "m");
  }

  // One more byte than the threshold is a remote segment, which this store
  // (without an erasure-code client) refuses before asking for limits.
  int calls = 0;
  auto remote = Put(std::string(kThreshold + 1, 'y'), "l/bkt/p", "", &calls);
  ASSERT_FALSE(remote.has_value());
  EXPECT_TRUE(kSegmentError.Has(remote.error()));
  EXPECT_EQ(calls, 0);
}

TEST_F(SegmentStoreTest, FailuresCarryTheirClass) {
  int calls = 0;
  // The callback's key is checked when the segment is committed.
  auto bad = Put("abc", "q/bkt/p", "", &calls);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "segment error: invalid segment component: q");

  io::BytesReader r("abc");
  auto cb_err = store_->Put(ctx_, r, Time(), []() -> Result<SegmentInfo> { return kuvra::Error::New("no key"); });
  ASSERT_FALSE(cb_err.has_value());
  EXPECT_EQ(cb_err.error().Message(), "segment error: no key");

  // The three errors must match both classes: the store wraps the satellite's error, and the inner
  // class stays visible through the wrap.
  for (auto res : {store_->Meta(ctx_, "l/bkt/missing").err(), store_->Get(ctx_, "l/bkt/missing").err(),
                   store_->Delete(ctx_, "l/bkt/missing")}) {
    ASSERT_TRUE(res);
    EXPECT_TRUE(kSegmentError.Has(res));
    EXPECT_TRUE(::kuvra::storage::ErrKeyNotFound.Has(res)) << res.Message();
  }

  ::pointerdb::Pointer odd;
  // Placed in the satellite directly, because Put only builds inline and remote pointers.
  odd.set_type(static_cast<::pointerdb::Pointer::DataType>(7));
  sat_->PutPointer({"bkt", "odd", -1}, odd);
  auto unsupported = store_->Get(ctx_, "l/bkt/odd");
  ASSERT_FALSE(unsupported.has_value());
  EXPECT_EQ(unsupported.error().Message(), "segment error: unsupported pointer type: 7");
}

TEST_F(SegmentStoreTest, DeleteInlineMakesOneCall) {
  int calls = 0;
  ASSERT_TRUE(Put("abc", "l/bkt/p", "", &calls).has_value());
  // Forgets the requests made by Put, so that the single call counted below belongs to Delete.
  sat_->ClearCalls();
  EXPECT_FALSE(store_->Delete(ctx_, "l/bkt/p"));
  EXPECT_EQ(sat_->Calls().size(), 1u);
  EXPECT_TRUE(sat_->Pointers().empty());
}

TEST_F(SegmentStoreTest, ListPassesItsArguments) {
  int calls = 0;
  ASSERT_TRUE(Put("abc", "l/bkt/dir/a", "ma", &calls).has_value());
  ASSERT_TRUE(Put("abcd", "l/bkt/dir/b", "mb", &calls).has_value());
  // The limit is 2^32 + 1, whose low half is 1. With two segments under the prefix, one item comes
  // back and more is set.
  auto res = store_->List(ctx_, "l/bkt/dir", "", "", false, (int64_t{1} << 32) + 1, 0x28);
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  ASSERT_EQ(res->items.size(), 1u);  // the low 32 bits of the limit: 1
  EXPECT_TRUE(res->more);
  EXPECT_EQ(res->items[0].path, "a");
  EXPECT_EQ(res->items[0].meta.size, 3);
  EXPECT_EQ(res->items[0].meta.data, "ma");
  auto list = sat_->Calls("ListSegments");
  ASSERT_EQ(list.size(), 1u);
  const auto& req = static_cast<const ::metainfo::ListSegmentsRequest&>(*list[0].request);
  EXPECT_EQ(req.bucket(), "bkt");
  EXPECT_EQ(req.prefix(), "dir");
  EXPECT_EQ(req.limit(), 1);
  EXPECT_EQ(req.meta_flags(), 0x28u);

  // Fails on the prefix's segment component, before a request is made.
  EXPECT_EQ(store_->List(ctx_, "z/bkt", "", "", false, 0, 0).error().Message(),
            "segment error: invalid segment component: z");
}

TEST(ConvertMetaTest, TimesAndAbsentPointer) {
  Meta zero = ConvertMeta(std::nullopt);
  EXPECT_TRUE(zero.modified.IsZero());
  EXPECT_EQ(zero.size, 0);
  ::pointerdb::Pointer p;
  p.set_segment_size(5);
  // Sets only the expiration, so the creation date stays absent and must come out as the zero
  // time, not as the epoch.
  p.mutable_expiration_date()->set_seconds(100);
  Meta m = ConvertMeta(p);
  EXPECT_TRUE(m.modified.IsZero());
  EXPECT_EQ(m.expiration, Time::Unix(100));
  // Out of range: converted all the same.
  p.mutable_creation_date()->set_seconds(int64_t{1} << 40);
  // 2^40 seconds is about 1.1 * 10^12, above the upper bound of 253402300799, so this passes
  // through the warning branch and is still converted.
  EXPECT_EQ(ConvertMeta(p).modified, Time::Unix(int64_t{1} << 40));
}

}  // namespace
}  // namespace kuvra::pkg::storage::segments
