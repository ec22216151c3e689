/*
 * Tests the threshold rules, the building of strategies from stored parameters and messages,
 * coding through the scheme, and stream padding. The threshold and padding tests run tables of
 * cases, with exact error texts or bytes as the expected results. The padding tests go from the
 * bytes alone to a reader chain, where a small tracking reader shows when the data source is
 * closed.
 */
#include "pkg/eestream/rs.h"

#include <gtest/gtest.h>

#include "pkg/eestream/pad.h"
#include "pkg/pb/pointerdb.pb.h"

namespace kuvra::pkg::eestream {
namespace {

// EXPECT_TRUE records a failure but does not stop, and the dereference follows, so pass only
// values that NewRSSchemeFor accepts.
ErasureSchemePtr Scheme(int k, int n, int s) {
  auto r = NewRSSchemeFor(k, n, s);
  EXPECT_TRUE(r.has_value()) << r.err().Message();
  return *r;
}

TEST(RedundancyStrategy, Thresholds) {
  // k = 29 and n = 130 are the bounds the rows play against. A row that breaks two rules also
  // fixes the order of the checks: {-1, -1} has to report the repair threshold.
  auto scheme = Scheme(29, 130, 1024);
  struct Case {
    int repair, optimal;
    int want_repair, want_optimal;
    std::string err;
  } cases[] = {
      {35, 80, 35, 80, ""},
      {0, 0, 130, 130, ""},
      {29, 29, 29, 29, ""},
      {20, 80, 0, 0, "eestream error: repair threshold less than required count"},
      {131, 0, 0, 0, "eestream error: repair threshold greater than total count"},
      {35, 131, 0, 0, "eestream error: optimal threshold greater than total count"},
      {35, 20, 0, 0, "eestream error: optimal threshold less than required count"},
      {80, 35, 0, 0, "eestream error: repair threshold greater than optimal threshold"},
      {-1, -1, 0, 0, "eestream error: negative repair threshold"},
      {35, -1, 0, 0, "eestream error: negative optimal threshold"},
  };
  for (const auto& c : cases) {
    auto rs = NewRedundancyStrategy(scheme, c.repair, c.optimal);
    if (c.err.empty()) {
      ASSERT_TRUE(rs.has_value()) << rs.err().Message();
      EXPECT_EQ(rs->RepairThreshold(), c.want_repair);
      EXPECT_EQ(rs->OptimalThreshold(), c.want_optimal);
      EXPECT_EQ(rs->StripeSize(), 29 * 1024);
      EXPECT_EQ(rs->TotalCount(), 130);
    } else {
      ASSERT_FALSE(rs.has_value()) << c.repair << "/" << c.optimal;
      EXPECT_EQ(rs.error().Message(), c.err);
      EXPECT_TRUE(kEestreamError.Has(rs.error()));
    }
  }
}

TEST(RedundancyStrategy, FromStoredParams) {
  // All-zero parameters fail in the coder, before the share size of 0 is looked at.
  auto absent = NewRedundancyStrategyFromParams({});
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().Message(), "eestream error: requires 1 <= k <= n <= 256");

  // A share size of zero or less (it can arrive in a stored pointer) is
  // refused before anything divides by it.
  for (int s : {0, -1}) {
    // The other four values are acceptable, so it is the share size that gets refused.
    auto r = NewRedundancyStrategyFromParams({4, 10, 6, 8, s});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(kEestreamError.Has(r.error())) << r.error().Message();
  }
  // 1 << 27 is 134217728, above the limit of 74051160 for k = 29, so the stripe size would not fit
  // in an int.
  auto big = NewRedundancyStrategyFromParams({29, 130, 35, 80, 1 << 27});
  EXPECT_FALSE(big.has_value());

  auto absent_msg = NewRedundancyStrategyFromProto(nullptr);
  ASSERT_FALSE(absent_msg.has_value());
  EXPECT_EQ(absent_msg.error().Message(), "eestream error: requires 1 <= k <= n <= 256");
  pointerdb::RedundancyScheme msg;
  msg.set_min_req(29);
  msg.set_total(130);
  msg.set_repair_threshold(35);
  msg.set_success_threshold(80);
  msg.set_erasure_share_size(1024);
  auto from_msg = NewRedundancyStrategyFromProto(&msg);
  ASSERT_TRUE(from_msg.has_value()) << from_msg.err().Message();
  EXPECT_EQ(from_msg->OptimalThreshold(), 80);
  EXPECT_EQ(from_msg->StripeSize(), 29 * 1024);

  auto ok = NewRedundancyStrategyFromParams({4, 10, 6, 8, 256});
  ASSERT_TRUE(ok.has_value()) << ok.err().Message();
  EXPECT_EQ(ok->RequiredCount(), 4);
  EXPECT_EQ(ok->RepairThreshold(), 6);
  EXPECT_EQ(ok->OptimalThreshold(), 8);
  EXPECT_EQ(ok->ErasureShareSize(), 256);
}

TEST(RSScheme, EncodeAndDecodeThroughTheScheme) {
  auto scheme = Scheme(3, 5, 2);
  io::Bytes stripe = {1, 2, 3, 4, 5, 6};
  std::vector<io::Bytes> shares;
  ASSERT_FALSE(scheme->Encode(stripe, [&](int num, io::ConstByteSpan s) {
    // The vector's size is the count of shares received so far, so this checks that numbers come
    // in order from 0.
    EXPECT_EQ(num, static_cast<int>(shares.size()));
    shares.emplace_back(s.begin(), s.end());
  }));
  // Fixed bytes catch a change of coding that a round trip of encode and decode would not notice.
  EXPECT_EQ(shares[3], (io::Bytes{9, 42}));
  EXPECT_EQ(shares[4], (io::Bytes{17, 210}));
  io::Bytes one(2);
  // Share numbers run from 0 to 4 here, so 5 is the first one out of range.
  EXPECT_EQ(scheme->EncodeSingle(stripe, one, 5).Message(), "num must be less than 5");

  // Exactly k = 3 shares, out of order and without shares 0 and 2, have to be enough.
  std::vector<Share> some = {{4, shares[4]}, {1, shares[1]}, {3, shares[3]}};
  io::Bytes out;
  // With 6 bytes reserved the resize in Decode needs no new memory, so the data pointer can be
  // compared afterwards.
  out.reserve(6);
  const uint8_t* before = out.data();
  ASSERT_FALSE(scheme->Decode(out, some));
  EXPECT_EQ(out, stripe);
  EXPECT_EQ(out.data(), before);  // decoded into the buffer given
}

// The tail is the padding length in big-endian form: 1008 is 3 * 256 + 240, hence {0, 0, 3, 0xf0}.
// The row with 1004 bytes needs only the 4 length bytes, while one byte more spills into a further
// block and takes 1011.
TEST(Padding, Bytes) {
  struct Case {
    int64_t len;
    int block;
    size_t want_size;
    io::Bytes want_tail;
  } cases[] = {
      {0, 1008, 1008, {0, 0, 3, 0xf0}},
      {1004, 1008, 4, {0, 0, 0, 4}},
      {1005, 1008, 1011, {0, 0, 3, 0xf3}},
      {0, 1, 4, {0, 0, 0, 4}},
      {7, 4, 5, {0, 0, 0, 5}},
  };
  for (const auto& c : cases) {
    auto p = MakePadding(c.len, c.block);
    ASSERT_EQ(p.size(), c.want_size) << c.len << "/" << c.block;
    EXPECT_EQ(io::Bytes(p.end() - 4, p.end()), c.want_tail);
    EXPECT_EQ((c.len + static_cast<int64_t>(p.size())) % c.block, 0);
    // Adding 4 to i, rather than subtracting it from the unsigned size, cannot wrap around.
    for (size_t i = 0; i + 4 < p.size(); i++) ASSERT_EQ(p[i], 0);
  }
}

// Reads bytes and records whether it was closed.
class TrackedReader final : public io::ReadCloser {
 public:
  // The flag belongs to the test and must outlive the reader, which writes to it in Close.
  TrackedReader(io::Bytes data, bool* closed) : r_(std::move(data)), closed_(closed) {}
  io::ReadResult Read(io::ByteSpan p) override { return r_.Read(p); }
  kuvra::Error Close() override {
    *closed_ = true;
    return {};
  }

 private:
  io::BytesReader r_;
  bool* closed_;
};

TEST(Padding, PadReaderAndUnpad) {
  io::Bytes data(2000);
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 7);
  bool closed = false;
  // 2000 + 4 leaves 996 over a block of 1008, so the padding is 4 + 12 = 16 bytes and the total
  // 2016.
  auto r = PadReader(std::make_unique<TrackedReader>(data, &closed), 1008);
  auto all = io::ReadAll(*r);
  ASSERT_TRUE(all.has_value()) << all.err().Message();
  EXPECT_TRUE(closed);  // closed as soon as it ended
  ASSERT_EQ(all->size(), 2016u);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), all->begin()));
  EXPECT_EQ(io::Bytes(all->end() - 4, all->end()), (io::Bytes{0, 0, 0, 16}));
  EXPECT_FALSE(r->Close());

  auto unpadded = Unpad(ranger::NewByteRanger(*all), 16);
  ASSERT_TRUE(unpadded.has_value());
  EXPECT_EQ((*unpadded)->Size(), 2000);
  // A padding of 11 on 10 bytes asks for a length of -1, which has to fail.
  auto bad = Unpad(ranger::NewByteRanger(io::Bytes(10)), 11);
  EXPECT_FALSE(bad.has_value());

  // Closing before the end closes the data reader.
  bool closed2 = false;
  auto early = PadReader(std::make_unique<TrackedReader>(data, &closed2), 1008);
  io::Bytes some(10);
  // Stops inside the data, so Close meets a data reader that has not ended.
  early->Read(some);
  EXPECT_FALSE(early->Close());
  EXPECT_TRUE(closed2);
}

}  // namespace
}  // namespace kuvra::pkg::eestream
