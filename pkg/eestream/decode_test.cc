#include "pkg/eestream/decode.h"

#include <atomic>
#include <future>

#include <gtest/gtest.h>

#include "internal/readcloser/readcloser.h"
#include "pkg/encryption/transform.h"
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

namespace kuvra::pkg::eestream {
namespace {

using namespace std::chrono_literals;
using testing::MakePieces;
using testing::Pattern;
using testing::PieceState;
using testing::TestPiece;

namespace readcloser = internal::readcloser;

// How an in-memory piece behaves.
enum class Kind { kGood, kFailOpen, kStall, kLie };

// A piece reader that also ends (closes) when its context does, as a
// piece download does.
class CancellablePiece final : public io::ReadCloser {
 public:
  CancellablePiece(std::shared_ptr<PieceState> s, const Context& ctx) : piece_(s) {
    reg_ = ctx.OnCancel([s] {
      std::lock_guard g(s->mu);
      s->closed = true;
      s->cv.notify_all();
    });
  }
  io::ReadResult Read(io::ByteSpan p) override { return piece_.Read(p); }
  kuvra::Error Close() override {
    reg_.Reset();
    return piece_.Close();
  }

 private:
  TestPiece piece_;
  context::CancelRegistration reg_;
};

// Pieces of one stripe sequence with a behaviour each, as sources and as
// rangers; counts the opens.
struct Pieces {
  int k, n, s;
  io::Bytes data;
  std::vector<std::shared_ptr<PieceState>> states;
  std::vector<Kind> kinds;
  std::shared_ptr<std::atomic<int>> opens = std::make_shared<std::atomic<int>>(0);

  Pieces(int k_, int n_, int s_, int stripes, std::vector<Kind> kinds_) : k(k_), n(n_), s(s_), kinds(std::move(kinds_)) {
    data = Pattern(static_cast<size_t>(k * s * stripes), 9);
    auto pieces = MakePieces(k, n, s, data);
    kinds.resize(n, Kind::kGood);
    for (int i = 0; i < n; i++) {
      states.push_back(std::make_shared<PieceState>());
      states[i]->data = pieces[i];
      if (kinds[i] == Kind::kLie) {
        for (auto& b : states[i]->data) b = static_cast<uint8_t>(b ^ 0x5a);
      }
      if (kinds[i] == Kind::kStall) states[i]->gated = true;
    }
  }

  // Every open reads a fresh copy of the piece's template state.
  Result<std::unique_ptr<io::ReadCloser>> Open(int i, const Context& ctx) const {
    (*opens)++;
    if (kinds[i] == Kind::kFailOpen) return kuvra::Error::New(fmt::format("node {} refused", i));
    auto st = std::make_shared<PieceState>();
    st->data = states[i]->data;
    st->gated = states[i]->gated;
    {
      std::lock_guard g(*mu);
      (*opened)[i] = st;
    }
    return std::unique_ptr<io::ReadCloser>(std::make_unique<CancellablePiece>(st, ctx));
  }
  // The state of the last open of piece i, if any.
  std::shared_ptr<PieceState> Opened(int i) const {
    std::lock_guard g(*mu);
    return (*opened)[i];
  }
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::map<int, std::shared_ptr<PieceState>>> opened =
      std::make_shared<std::map<int, std::shared_ptr<PieceState>>>();

  std::vector<PieceSource> Sources() const {
    std::vector<PieceSource> out;
    for (int i = 0; i < n; i++) out.push_back({i, [this, i](const Context& ctx) { return Open(i, ctx); }});
    return out;
  }
};

// A ranger over one in-memory piece (its whole range only matters here).
class PieceRanger final : public ranger::Ranger {
 public:
  PieceRanger(const Pieces* p, int i) : p_(p), i_(i) {}
  int64_t Size() const override { return static_cast<int64_t>(p_->states[i_]->data.size()); }
  Result<std::unique_ptr<io::ReadCloser>> Range(const Context& ctx, int64_t, int64_t) const override {
    return p_->Open(i_, ctx);
  }

 private:
  const Pieces* p_;
  int i_;
};

// Reads every stripe of the pieces through a stripe reader.
Result<io::Bytes> ReadStripes(StripeReader& sr, const Pieces& p) {
  io::Bytes out, stripe;
  const int64_t stripes = static_cast<int64_t>(p.data.size()) / (p.k * p.s);
  for (int64_t i = 0; i < stripes; i++) {
    if (kuvra::Error err = sr.ReadStripe(i, stripe)) return err;
    out.insert(out.end(), stripe.begin(), stripe.end());
  }
  return out;
}

// Reads the stripes on another thread while the clock is advanced by each
// step in turn: the read must not end before the last step.
Result<io::Bytes> ReadAdvancing(StripeReader& sr, const Pieces& p, env::FakeClock& clock,
                                std::vector<env::Duration> steps) {
  auto result = std::async(std::launch::async, [&] { return ReadStripes(sr, p); });
  EXPECT_TRUE(clock.AwaitPending(1));
  for (env::Duration step : steps) {
    EXPECT_EQ(result.wait_for(50ms), std::future_status::timeout) << "decoded from k with a piece pending";
    clock.Advance(step);
  }
  if (result.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "read did not finish";
    std::abort();
  }
  return result.get();
}

TEST(StripeReplacement, FailedAndLyingPiecesAreReplacedFromTheSpares) {
  struct Case {
    const char* name;
    std::vector<Kind> kinds;  // in source order; the rest are good
    int initial;
    int max_started;  // pieces opened at most
  } cases[] = {
      {"all good: only k+1 are opened", {}, 5, 5},
      {"refused ones are replaced", {Kind::kFailOpen, Kind::kGood, Kind::kFailOpen, Kind::kFailOpen}, 5, 8},
      {"a liar is corrected, dropped and replaced", {Kind::kLie}, 5, 7},
      {"two liars among the first", {Kind::kLie, Kind::kGood, Kind::kLie}, 5, 9},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pieces p(4, 10, 32, 6, c.kinds);
    env::Executor ex({.max_threads = 16});
    StripeReader sr({}, p.Sources(), Scheme(4, 10, 32), 1 << 16, {.initial = c.initial, .executor = &ex});
    ASSERT_FALSE(sr.Start());
    auto got = ReadStripes(sr, p);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, p.data);
    EXPECT_LE(sr.Started(), c.max_started);
  }
}

TEST(StripeReplacement, StalledPiecesAreReplacedAfterTheLongTail) {
  // The fifth piece started never sends a byte: with four shares in (k),
  // the stripe waits until the long tail passes, then a spare takes over.
  Pieces p(4, 8, 32, 3, {Kind::kGood, Kind::kGood, Kind::kStall, Kind::kGood, Kind::kGood});
  env::FakeClock clock;
  env::Executor ex({.max_threads = 16});
  StripeReader sr({}, p.Sources(), Scheme(4, 8, 32), 1 << 16,
                  {.initial = 5, .min_stall = 2s, .clock = &clock, .executor = &ex});
  ASSERT_FALSE(sr.Start());
  auto got = ReadAdvancing(sr, p, clock, {1s, 1s});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, p.data);
  EXPECT_TRUE(p.Opened(2)->Closed()) << "the stalled piece is given up";
  EXPECT_EQ(sr.Started(), 6);

  // Fewer than k in (two of the five started are silent): after the wait
  // without reference, spares start beside the silent ones.
  Pieces q(4, 8, 32, 3, {Kind::kGood, Kind::kStall, Kind::kGood, Kind::kStall, Kind::kGood});
  StripeReader sr2({}, q.Sources(), Scheme(4, 8, 32), 1 << 16,
                   {.initial = 5, .no_reference_stall = 3s, .clock = &clock, .executor = &ex});
  ASSERT_FALSE(sr2.Start());
  auto got2 = ReadAdvancing(sr2, q, clock, {3s});
  ASSERT_TRUE(got2.has_value()) << got2.error().Message();
  EXPECT_EQ(*got2, q.data);
  EXPECT_EQ(sr2.Started(), 7);
}

TEST(StripeReplacement, DecodesFromKOnlyWhenNoOtherPieceCanDeliver) {
  env::FakeClock clock;
  env::Executor ex({.max_threads = 16});
  {
    // Exactly k pieces can deliver and every other one is refused: decoded
    // from k at once, no waiting.
    Pieces p(4, 8, 32, 3, {Kind::kFailOpen, Kind::kGood, Kind::kFailOpen, Kind::kGood, Kind::kGood,
                           Kind::kFailOpen, Kind::kFailOpen, Kind::kGood});
    StripeReader sr({}, p.Sources(), Scheme(4, 8, 32), 1 << 16, {.initial = 5, .clock = &clock, .executor = &ex});
    ASSERT_FALSE(sr.Start());
    auto got = ReadStripes(sr, p);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, p.data);
  }
  {
    // k good and one silent, no spare: decoded from k once the long tail
    // has passed.
    Pieces p(4, 5, 32, 2, {Kind::kGood, Kind::kStall});
    StripeReader sr({}, p.Sources(), Scheme(4, 5, 32), 1 << 16,
                    {.initial = 5, .min_stall = 1s, .clock = &clock, .executor = &ex});
    ASSERT_FALSE(sr.Start());
    auto got = ReadAdvancing(sr, p, clock, {1s});
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, p.data);
  }
  {
    // k - 1 can deliver: a quick failure naming the pieces.
    Pieces p(4, 6, 32, 2, {Kind::kFailOpen, Kind::kFailOpen, Kind::kFailOpen});
    StripeReader sr({}, p.Sources(), Scheme(4, 6, 32), 1 << 16, {.clock = &clock, .executor = &ex});
    ASSERT_FALSE(sr.Start());
    auto got = ReadStripes(sr, p);
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().Message().find("failed to download stripe 0"), std::string::npos) << got.error().Message();
    EXPECT_NE(got.error().Message().find("node 1 refused"), std::string::npos);
  }
}

TEST(StripeReplacement, ACorruptedPieceAmongThirtyFiveReachable) {
  // 29 of 130 with 35 reachable holders (the rest refuse), one of which
  // serves wrong bytes: read correctly through the decoded ranger, whatever
  // the order the pieces come in. (Two liars among the k+1 shares of a
  // stripe can cancel out, about once in 255 stripes: one share of margin
  // detects one wrong share, not two. The reads' authentication catches
  // that case and decodes the range again from every piece.)
  std::vector<Kind> kinds(130, Kind::kFailOpen);
  for (int i = 0; i < 35; i++) kinds[i * 3] = Kind::kGood;
  kinds[60] = Kind::kLie;
  Pieces p(29, 130, 16, 4, kinds);
  PieceRangers rrs;
  for (int i = 0; i < 130; i++) rrs[i] = std::make_shared<PieceRanger>(&p, i);
  env::Executor ex({.max_threads = 128});
  auto d = Decode(rrs, Scheme(29, 130, 16), 1 << 20, {.initial = 47, .max_running = 70, .executor = &ex});
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  for (int round = 0; round < 3; round++) {  // random piece orders
    auto r = (*d)->Range({}, 0, (*d)->Size());
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    auto got = ReadAllBounded(**r);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, p.data);
    (void)(*r)->Close();
  }
}

TEST(StripeReplacement, NoThreadsIsAnErrorOfTheRead) {
  Pieces p(2, 4, 16, 2, {});
  PieceRangers rrs;
  for (int i = 0; i < 4; i++) rrs[i] = std::make_shared<PieceRanger>(&p, i);
  env::Executor ex({.max_threads = 8});
  auto d = Decode(rrs, Scheme(2, 4, 16), 1 << 16, {.initial = 3, .executor = &ex});
  ASSERT_TRUE(d.has_value());
  ex.Inject().refuse_admission = true;
  auto refused = (*d)->Range({}, 0, 10);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(env::ErrResources.Has(refused.error())) << refused.error().Message();
  ex.Inject().refuse_admission = false;
  ex.Inject().thread_failures = 1;
  auto no_thread = (*d)->Range({}, 0, 10);
  ASSERT_FALSE(no_thread.has_value());
  EXPECT_TRUE(env::ErrResources.Has(no_thread.error())) << no_thread.error().Message();
  EXPECT_EQ(*p.opens, 0) << "nothing is opened without threads";
  EXPECT_EQ(ex.Reserved(), 0);
  // DecodeReaders hands the failure to its first read and closes the pieces.
  ex.Inject().refuse_admission = true;
  OwnedPieceReaders readers;
  for (int i = 0; i < 4; i++) readers.emplace(i, std::make_unique<TestPiece>(p.states[i]));
  auto r = DecodeReaders({}, std::move(readers), Scheme(2, 4, 16), 64, 1 << 16, {.executor = &ex});
  io::Bytes buf(8);
  EXPECT_TRUE(env::ErrResources.Has(r->Read(buf).err));
  EXPECT_FALSE(r->Close());
  for (auto& st : p.states) EXPECT_TRUE(st->Closed());
  // With threads again, the same ranger reads.
  ex.Inject().refuse_admission = false;
  auto ok = (*d)->Range({}, 0, (*d)->Size());
  ASSERT_TRUE(ok.has_value());
}

TEST(StripeReplacement, ReadingAheadTakesOnlyFreeThreads) {
  Pieces p(2, 4, 16, 2, {});
  PieceRangers rrs;
  for (int i = 0; i < 4; i++) rrs[i] = std::make_shared<PieceRanger>(&p, i);
  // A wait that would hang the test: the read ahead must not wait at all.
  env::Executor ex({.max_threads = 8, .admission_wait = std::chrono::hours(1)});
  auto d = Decode(rrs, Scheme(2, 4, 16), 1 << 16, {.initial = 3, .executor = &ex});
  ASSERT_TRUE(d.has_value());
  const Context ahead = WithAdmissionWait({}, false);
  {
    auto held = ex.Admit({}, 5);  // leaves 3 threads; a range takes 4 pieces and its decoder
    ASSERT_TRUE(held.has_value());
    auto opening = std::async(std::launch::async, [&] { return (*d)->Range(ahead, 0, (*d)->Size()); });
    if (opening.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the read ahead waits for threads";
      *held = env::Group();  // lets it in
    }
    auto refused = opening.get();
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(env::ErrResources.Has(refused.error())) << refused.error().Message();
    EXPECT_EQ(*p.opens, 0);
  }
  // With the threads free, the read ahead opens and reads.
  auto r = (*d)->Range(ahead, 0, (*d)->Size());
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  auto got = io::ReadAll(**r);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, p.data);
  EXPECT_FALSE((*r)->Close());
}

// A ranger whose data fails to authenticate unless read from every piece
// (or always, with always_bad).
class AuthRanger final : public ranger::Ranger {
 public:
  AuthRanger(io::Bytes data, bool always_bad) : data_(std::move(data)), always_bad_(always_bad) {}
  int64_t Size() const override { return static_cast<int64_t>(data_.size()); }
  Result<std::unique_ptr<io::ReadCloser>> Range(const Context& ctx, int64_t off, int64_t len) const override {
    ranges.push_back({off, len, AllPieces(ctx)});
    io::Bytes part(data_.begin() + off, data_.begin() + off + len);
    if (AllPieces(ctx) && !always_bad_) {
      return std::unique_ptr<io::ReadCloser>(std::make_unique<io::BytesReader>(std::move(part)));
    }
    // Good up to the middle, then an authentication failure.
    part.resize(part.size() / 2);
    return readcloser::MultiReadCloser(std::make_unique<io::BytesReader>(std::move(part)),
                                       readcloser::FatalReadCloser(encryption::ErrDecryptFailed.New("")));
  }
  struct Call {
    int64_t off, len;
    bool all;
  };
  mutable std::vector<Call> ranges;

 private:
  io::Bytes data_;
  bool always_bad_;
};

TEST(RereadFromAllPieces, AFailedAuthenticationReadsTheRestFromEveryPiece) {
  const io::Bytes data = Pattern(1000, 3);
  auto good = std::make_shared<AuthRanger>(data, false);
  auto r = RereadFromAllPieces(good)->Range({}, 100, 800);
  ASSERT_TRUE(r.has_value());
  auto got = io::ReadAll(**r);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, io::Bytes(data.begin() + 100, data.begin() + 900));
  ASSERT_EQ(good->ranges.size(), 2u);
  EXPECT_FALSE(good->ranges[0].all);
  EXPECT_TRUE(good->ranges[1].all);
  EXPECT_EQ(good->ranges[1].off, 500);  // where the first read stopped
  EXPECT_EQ(good->ranges[1].len, 400);

  auto bad = std::make_shared<AuthRanger>(data, true);
  auto r2 = RereadFromAllPieces(bad)->Range({}, 0, 1000);
  ASSERT_TRUE(r2.has_value());
  auto failed = io::ReadAll(**r2);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().Message().find("does not authenticate, even decoded from every piece"), std::string::npos)
      << failed.error().Message();
  EXPECT_EQ(bad->ranges.size(), 2u);
}

}  // namespace
}  // namespace kuvra::pkg::eestream
