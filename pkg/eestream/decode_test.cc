#include "pkg/eestream/decode.h"

#include <atomic>
#include <future>

#include <gtest/gtest.h>

#include "pkg/eestream/stripe.h"
#include "pkg/eestream/testpiece_test.h"

namespace kuvra::pkg::eestream {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::MakePieces;
using testing::Pattern;
using testing::PieceState;
using testing::TestPiece;

ErasureSchemePtr Scheme(int k, int n, int s) { return *NewRSSchemeFor(k, n, s); }

TEST(Decode, RefusesBadPieceSets) {
  auto scheme = Scheme(2, 4, 1024);
  auto r = [](size_t n) { return ranger::NewByteRanger(io::Bytes(n)); };
  struct Case {
    PieceRangers rrs;
    int64_t mbm;
    std::string err;
  } cases[] = {
      {{{0, r(2048)}}, 0, "eestream error: not enough readers to reconstruct data!"},
      {{{0, r(3072)}, {1, r(2048)}}, 0, "eestream error: decode failure: range reader sizes don't all match"},
      {{{0, r(1000)}, {1, r(1000)}}, 0,
       "eestream error: invalid erasure decoder and range reader combo. range reader size (1000) "
       "must be a multiple of erasure encoder block size (1024)"},
      {{{0, r(1024)}, {1, r(1024)}}, -1, "eestream error: negative max buffer memory"},
  };
  for (auto& c : cases) {
    auto d = Decode(c.rrs, scheme, c.mbm);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().Message(), c.err);
  }
  auto ok = Decode({{0, r(3072)}, {1, r(3072)}}, scheme, 0);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)->Size(), 6144);
}

TEST(StripeReader, RingSizes) {
  auto scheme = Scheme(2, 10, 1024);
  std::vector<PieceSource> sources;
  for (int i = 0; i < 10; i++) {
    sources.push_back({i, [](const Context&) -> Result<std::unique_ptr<io::ReadCloser>> {
                         return std::unique_ptr<io::ReadCloser>(std::make_unique<io::BytesReader>(io::Bytes{}));
                       }});
  }
  // The memory limit is shared by the pieces that may run at once.
  StripeOptions all{.initial = 10, .max_running = 10};
  EXPECT_EQ(StripeReader({}, sources, scheme, 4 << 20, all).RingSize(), 418816u);
  EXPECT_EQ(StripeReader({}, sources, scheme, 0, all).RingSize(), 1024u);
  StripeOptions few{.initial = 3, .max_running = 4};
  EXPECT_EQ(StripeReader({}, sources, scheme, 4 << 20, few).RingSize(), 1048576u);
}

// A ranger that counts how often it was asked for a range.
class CountingRanger final : public ranger::Ranger {
 public:
  explicit CountingRanger(io::Bytes data) : inner_(ranger::NewByteRanger(std::move(data))) {}
  Result<std::unique_ptr<io::ReadCloser>> Range(const Context& ctx, int64_t off,
                                                int64_t len) const override {
    calls++;
    return inner_->Range(ctx, off, len);
  }
  int64_t Size() const override { return inner_->Size(); }
  mutable std::atomic<int> calls{0};

 private:
  ranger::RangerPtr inner_;
};

class FailingRanger final : public ranger::Ranger {
 public:
  explicit FailingRanger(int64_t size) : size_(size) {}
  Result<std::unique_ptr<io::ReadCloser>> Range(const Context&, int64_t, int64_t) const override {
    return kuvra::Error::New("cannot open");
  }
  int64_t Size() const override { return size_; }

 private:
  int64_t size_;
};

TEST(Decode, RangesOfDecodedData) {
  const int k = 3, n = 6, s = 64;
  const io::Bytes data = Pattern(k * s * 5, 1);
  auto pieces = MakePieces(k, n, s, data);
  PieceRangers rrs;
  std::vector<std::shared_ptr<CountingRanger>> counted;
  for (int i = 0; i < n; i++) {
    if (i == 1) continue;  // a missing piece
    counted.push_back(std::make_shared<CountingRanger>(pieces[i]));
    rrs.emplace(i, counted.back());
  }
  // Piece 4 fails to open its ranges: it counts as a failed piece.
  rrs[4] = std::make_shared<FailingRanger>(static_cast<int64_t>(pieces[4].size()));
  auto d = Decode(rrs, Scheme(k, n, s), 1 << 16);
  ASSERT_TRUE(d.has_value()) << d.err().Message();
  ASSERT_EQ((*d)->Size(), static_cast<int64_t>(data.size()));
  struct Case {
    int64_t off, len;
  } cases[] = {{0, 960}, {0, 1}, {191, 2}, {500, 300}, {959, 1}, {192, 192}, {100, 0}, {960, 0}};
  for (auto c : cases) {
    auto r = (*d)->Range({}, c.off, c.len);
    ASSERT_TRUE(r.has_value()) << r.err().Message();
    auto got = io::ReadAll(**r);
    EXPECT_FALSE((*r)->Close());
    ASSERT_TRUE(got.has_value()) << c.off << "+" << c.len << ": " << got.err().Message();
    EXPECT_EQ(*got, io::Bytes(data.begin() + c.off, data.begin() + c.off + c.len))
        << c.off << "+" << c.len;
  }
  // A range of length 0 opens no piece.
  int before = counted[0]->calls;
  auto empty = (*d)->Range({}, 123, 0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(counted[0]->calls, before);
  EXPECT_FALSE((*d)->Range({}, -1, 10).has_value());
  EXPECT_FALSE((*d)->Range({}, 0, -1).has_value());
}

struct Download {
  std::vector<std::shared_ptr<PieceState>> states;
  std::unique_ptr<io::ReadCloser> reader;
};

// Gates must be set before the copying tasks start: build the states first.
Download StartWith(const Context& ctx, int k, int n, int s, std::vector<std::shared_ptr<PieceState>> states,
                   int64_t expected) {
  Download d;
  d.states = std::move(states);
  OwnedPieceReaders readers;
  for (int i = 0; i < n; i++) readers.emplace(i, std::make_unique<TestPiece>(d.states[i]));
  d.reader = DecodeReaders(ctx, std::move(readers), Scheme(k, n, s), expected, 1 << 16);
  return d;
}

std::vector<std::shared_ptr<PieceState>> States(const std::vector<io::Bytes>& pieces) {
  std::vector<std::shared_ptr<PieceState>> out;
  for (const auto& p : pieces) {
    out.push_back(std::make_shared<PieceState>());
    out.back()->data = p;
  }
  return out;
}

Result<io::Bytes> ReadAllBounded(io::Reader& r) {
  auto f = std::async(std::launch::async, [&] { return io::ReadAll(r); });
  if (f.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "read did not finish";
    std::abort();
  }
  return f.get();
}

TEST(DecodeReaders, WrongShareIsCorrectedOnceAFurtherShareIsIn) {
  const int k = 2, n = 4, s = 32;
  const io::Bytes data = Pattern(k * s * 3, 2);
  auto pieces = MakePieces(k, n, s, data);
  pieces[0][5] ^= 0xff;  // a wrong share in stripe 0
  auto states = States(pieces);
  states[2]->gated = true;
  states[3]->gated = true;
  auto d = StartWith({}, k, n, s, states, static_cast<int64_t>(data.size()));
  auto result = std::async(std::launch::async, [&] { return io::ReadAll(*d.reader); });
  // With two shares in and two pieces pending, nothing is decoded yet.
  EXPECT_EQ(result.wait_for(50ms), std::future_status::timeout);
  states[2]->Release();
  // Three shares, one wrong: detected, not correctable; waits for the fourth.
  EXPECT_EQ(result.wait_for(50ms), std::future_status::timeout);
  states[3]->Release();
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
  auto got = result.get();
  ASSERT_TRUE(got.has_value()) << got.err().Message();
  EXPECT_EQ(*got, data);
  EXPECT_FALSE(d.reader->Close());
}

TEST(DecodeReaders, FailedPieces) {
  const int k = 2, n = 4, s = 32;
  const io::Bytes data = Pattern(k * s * 2, 3);
  auto pieces = MakePieces(k, n, s, data);
  {
    // Two failed pieces: decoded from the other two.
    auto states = States(pieces);
    states[0]->fail_at = 0;
    states[0]->fail_err = kuvra::Error::New("node gone");
    states[3]->fail_at = 0;
    states[3]->fail_err = kuvra::Error::New("node gone");
    auto d = StartWith({}, k, n, s, states, static_cast<int64_t>(data.size()));
    auto got = ReadAllBounded(*d.reader);
    ASSERT_TRUE(got.has_value()) << got.err().Message();
    EXPECT_EQ(*got, data);
  }
  {
    // Three failed: stripe 0 fails, listing each failed piece in text order.
    auto states = States(pieces);
    for (int i : {3, 1, 0}) {
      states[i]->fail_at = 0;
      states[i]->fail_err = kuvra::Error::New(fmt::format("boom {}", i));
    }
    auto d = StartWith({}, k, n, s, states, static_cast<int64_t>(data.size()));
    auto got = ReadAllBounded(*d.reader);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(),
              "eestream error: failed to download stripe 0: \nerror retrieving piece 00: boom 0"
              "\nerror retrieving piece 01: boom 1\nerror retrieving piece 03: boom 3");
    // The failure stays.
    io::Bytes buf(8);
    EXPECT_EQ(d.reader->Read(buf).err.Message(), got.error().Message());
  }
  {
    // A piece that ends inside a share is dropped with "unexpected EOF" from
    // that stripe on; with two others failed, stripe 1 cannot be decoded.
    auto states = States(pieces);
    states[0]->data.resize(s + s / 2);
    states[1]->fail_at = s;
    states[1]->fail_err = kuvra::Error::New("late failure");
    states[2]->fail_at = s;
    states[2]->fail_err = kuvra::Error::New("late failure");
    auto d = StartWith({}, k, n, s, states, static_cast<int64_t>(data.size()));
    io::Bytes first(k * s);
    ASSERT_FALSE(io::ReadFull(*d.reader, first).err);
    EXPECT_EQ(first, io::Bytes(data.begin(), data.begin() + k * s));
    auto rest = ReadAllBounded(*d.reader);
    ASSERT_FALSE(rest.has_value());
    EXPECT_NE(rest.error().Message().find("stripe 1"), std::string::npos);
    EXPECT_NE(rest.error().Message().find("piece 00: unexpected EOF"), std::string::npos)
        << rest.error().Message();
    // A failure after the first stripe stays too, with no bytes.
    io::Bytes buf(8);
    for (int i = 0; i < 2; i++) {
      auto again = d.reader->Read(buf);
      EXPECT_EQ(again.n, 0u);
      EXPECT_EQ(again.err.Message(), rest.error().Message());
    }
  }
}

TEST(DecodeReaders, ArgumentFailuresComeWithTheFirstRead) {
  auto states = States({io::Bytes(1024), io::Bytes(1024)});
  auto d = StartWith({}, 2, 2, 1024, states, 1000);
  io::Bytes buf(10);
  EXPECT_EQ(d.reader->Read(buf).err.Message(),
            "eestream error: expected size (1000) not a factor decoded block size (2048)");
  EXPECT_TRUE(states[0]->Closed());
  auto neg = StartWith({}, 2, 2, 1024, States({io::Bytes(1024), io::Bytes(1024)}), -1);
  EXPECT_EQ(neg.reader->Read(buf).err.Message(), "eestream error: negative expected size");
}

TEST(DecodeReaders, CloseFailuresBeyondTheSpareCountAreReported) {
  const int k = 2, n = 4, s = 16;
  const io::Bytes data = Pattern(k * s, 4);
  auto pieces = MakePieces(k, n, s, data);
  {
    auto states = States(pieces);
    states[1]->close_err = kuvra::Error::New("close one");
    auto d = StartWith({}, k, n, s, states, static_cast<int64_t>(data.size()));
    EXPECT_TRUE(ReadAllBounded(*d.reader).has_value());
    EXPECT_FALSE(d.reader->Close());
    EXPECT_FALSE(d.reader->Close());
    for (auto& st : states) EXPECT_EQ(st->closes, 1);
  }
  {
    auto states = States(pieces);
    states[1]->close_err = kuvra::Error::New("close one");
    states[2]->close_err = kuvra::Error::New("close two");
    auto d = StartWith({}, k, n, s, states, static_cast<int64_t>(data.size()));
    auto err = d.reader->Close();
    EXPECT_EQ(err.Message(), "close one; close two");
  }
}

TEST(DecodeReaders, CancellingTheContextClosesEveryPiece) {
  const int k = 2, n = 4, s = 16;
  auto pieces = MakePieces(k, n, s, Pattern(k * s * 4, 5));
  auto states = States(pieces);
  for (auto& st : states) st->gated = true;  // nothing ever arrives
  auto [ctx, cancel] = context::WithCancel({});
  auto d = StartWith(ctx, k, n, s, states, k * s * 4);
  auto result = std::async(std::launch::async, [&] { return io::ReadAll(*d.reader); });
  EXPECT_EQ(result.wait_for(20ms), std::future_status::timeout);
  cancel();
  EXPECT_TRUE(Eventually([&] {
    for (auto& st : states) {
      if (!st->Closed()) return false;
    }
    return true;
  }));
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(result.get().has_value());
  // The owner's Close after the watcher's does not close again.
  (void)d.reader->Close();
  for (auto& st : states) EXPECT_EQ(st->closes, 1);
}

TEST(DecodeReaders, DestroyedWithoutCloseClosesItself) {
  const int k = 2, n = 3, s = 16;
  auto states = States(MakePieces(k, n, s, Pattern(k * s * 4, 6)));
  for (auto& st : states) st->gated = true;
  { auto d = StartWith({}, k, n, s, states, k * s * 4); }
  for (auto& st : states) EXPECT_TRUE(st->Closed());
}

}  // namespace
}  // namespace kuvra::pkg::eestream
