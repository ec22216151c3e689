/*
 * Checks FEC and BerlekampWelch against small matrices and shares with literal values, against the
 * byte-at-a-time ScalarFEC, and by encoding stripes, dropping and damaging shares and decoding
 * what is left. MustNew builds the coder and AllShares collects what Encode hands out, so a test
 * can start from a stripe and its full share list. RunInjection carries the damage cases, driven
 * by a table of sizes and expected results. The random generators have fixed seeds, so a failure
 * repeats in the same build.
 */
#include "platform/reedsolomon/reedsolomon.h"

#include <algorithm>
#include <numeric>
#include <random>

#include <gtest/gtest.h>

#include "platform/reedsolomon/gf256.h"
#include "platform/reedsolomon/scalar.h"

namespace kuvra::platform::reedsolomon {
namespace {

std::shared_ptr<const FEC> MustNew(int k, int n) {
  auto f = FEC::New(k, n);
  EXPECT_TRUE(f.has_value()) << f.err().Message();
  return *f;
}

std::vector<uint8_t> Row(const FEC& f, int r) {
  auto m = f.Matrix();
  return {m.begin() + r * f.Required(), m.begin() + (r + 1) * f.Required()};
}

std::vector<io::Bytes> AllShares(const FEC& f, io::ConstByteSpan stripe) {
  std::vector<io::Bytes> out;
  // An errs::Error tests true when it holds a failure, so EXPECT_FALSE means success here and
  // below.
  EXPECT_FALSE(f.Encode(stripe, [&](int num, io::ConstByteSpan share) {
    // out.size() is the number due next, so a skipped, repeated or out-of-order share fails here.
    EXPECT_EQ(num, static_cast<int>(out.size()));
    out.emplace_back(share.begin(), share.end());
  }));
  return out;
}

TEST(FEC, KnownMatrixRowsAndShares) {
  auto f24 = MustNew(2, 4);
  EXPECT_EQ(Row(*f24, 0), (std::vector<uint8_t>{1, 0}));
  EXPECT_EQ(Row(*f24, 1), (std::vector<uint8_t>{0, 1}));
  // The points are 0, 2, 4 and 8. For chunks a and b, the line through (0, a) and (2, b) has slope
  // (a + b) / 2. At 4 it is a + 2(a + b) = 3a + 2b, addition being XOR, and at 8 it is 5a + 4b.
  EXPECT_EQ(Row(*f24, 2), (std::vector<uint8_t>{3, 2}));
  EXPECT_EQ(Row(*f24, 3), (std::vector<uint8_t>{5, 4}));
  io::Bytes s12 = {1, 2};
  auto shares = AllShares(*f24, s12);
  EXPECT_EQ(shares, (std::vector<io::Bytes>{{1}, {2}, {7}, {13}}));

  auto f35 = MustNew(3, 5);
  EXPECT_EQ(Row(*f35, 3), (std::vector<uint8_t>{15, 8, 6}));
  EXPECT_EQ(Row(*f35, 4), (std::vector<uint8_t>{45, 48, 28}));
  // Here s is 2, so the chunks are {1, 2}, {3, 4} and {5, 6}. Byte 0 of share 3 is 15*1 ^ 8*3 ^
  // 6*5 = 15 ^ 24 ^ 30 = 9.
  io::Bytes s16 = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(AllShares(*f35, s16),
            (std::vector<io::Bytes>{{1, 2}, {3, 4}, {5, 6}, {9, 42}, {17, 210}}));

  // With k = 1 the polynomial is a constant, so each share is a copy of the chunk.
  auto f15 = MustNew(1, 5);
  io::Bytes one = {9, 8, 7};
  for (const auto& sh : AllShares(*f15, one)) EXPECT_EQ(sh, one);
}

TEST(FEC, MatrixIsSystematicAndMatchesScalar) {
  for (auto [k, n] : {std::pair{1, 1}, {2, 4}, {4, 10}, {29, 130}, {100, 256}, {255, 256}, {256, 256}}) {
    auto f = MustNew(k, n);
    ScalarFEC ref(k, n);
    ASSERT_EQ(std::vector<uint8_t>(f->Matrix().begin(), f->Matrix().end()), ref.Matrix())
        << k << "/" << n;
    for (int r = 0; r < k; r++) {
      for (int c = 0; c < k; c++) ASSERT_EQ(f->Matrix()[r * k + c], r == c ? 1 : 0);
    }
  }
}

TEST(FEC, Refusals) {
  for (auto [k, n] : {std::pair{0, 1}, {-1, 4}, {3, 2}, {1, 257}, {257, 257}}) {
    auto f = FEC::New(k, n);
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().Message(), "requires 1 <= k <= n <= 256");
  }
  auto f = MustNew(3, 5);
  // With k = 3, a 6-byte input wants 2-byte shares. Each row below breaks one rule and keeps the
  // others, so the order of the checks is not tested.
  io::Bytes in(6), out(2), odd(7), wrong(3);
  struct Case {
    io::ConstByteSpan input;
    io::ByteSpan output;
    int num;
    std::string want;
  } cases[] = {
      {in, out, -1, "num must be non-negative"},
      {in, out, 5, "num must be less than 5"},
      {odd, out, 0, "input length must be a multiple of 3"},
      {in, wrong, 4, "output length must be 2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f->EncodeSingle(c.input, c.output, c.num).Message(), c.want);
  }
  EXPECT_EQ(f->Encode(odd, [](int, io::ConstByteSpan) {}).Message(),
            "input length must be a multiple of 3");
}

TEST(FEC, SimdEncodingMatchesScalar) {
  std::mt19937 rng(7);
  // Lengths such as 17, 31 and 33 are not multiples of 16 or 32, so vector code has to handle a
  // remainder.
  struct Case {
    int k, n;
    size_t s;
  } cases[] = {{1, 1, 5}, {1, 5, 3}, {2, 4, 1}, {6, 10, 17}, {29, 130, 1024},
               {29, 130, 33}, {100, 256, 64}, {255, 256, 31}, {256, 256, 8}};
  for (const auto& c : cases) {
    auto f = MustNew(c.k, c.n);
    ScalarFEC ref(c.k, c.n);
    io::Bytes stripe(c.k * c.s);
    for (auto& b : stripe) b = rng();
    auto all = AllShares(*f, stripe);
    ASSERT_EQ(all.size(), static_cast<size_t>(c.n));
    // EncodeSingle and Encode use separate tables, so both are compared with the scalar result for
    // each share.
    io::Bytes single(c.s), want(c.s);
    for (int r = 0; r < c.n; r++) {
      ref.EncodeSingle(stripe, want, r);
      ASSERT_FALSE(f->EncodeSingle(stripe, single, r));
      ASSERT_EQ(single, want) << c.k << "/" << c.n << " share " << r;
      ASSERT_EQ(all[r], want) << c.k << "/" << c.n << " share " << r;
    }
  }
}

// Error and erasure injection: a stripe is encoded, a subset of m shares is
// kept, some of them are damaged, and Decode must give the stripe back (and
// repair the damaged shares) or report the expected kind.
enum class Damage { kWholeShare, kOneByte, kScattered };
enum class Want { kOk, kNotEnough, kTooMany, kUncheckedWrong };

// Needs wrong <= m <= n: a larger m would pad the number list with zeros, and a larger wrong would
// index past the kept shares. Damage of kind kOneByte also needs s > 0.
struct InjectCase {
  int k, n, m;
  size_t s;
  int wrong;
  Damage damage;
  Want want;
};

void RunInjection(const InjectCase& c, std::mt19937& rng) {
  auto f = MustNew(c.k, c.n);
  io::Bytes stripe(c.k * c.s);
  for (auto& b : stripe) b = rng();
  auto all = AllShares(*f, stripe);
  std::vector<int> nums(c.n);
  std::iota(nums.begin(), nums.end(), 0);
  std::shuffle(nums.begin(), nums.end(), rng);
  // Cutting a shuffled list gives a random subset in random order, so Decode also sees shares that
  // are not sorted by number.
  nums.resize(c.m);
  std::vector<io::Bytes> held;
  for (int num : nums) held.push_back(all[num]);
  // Damage the first `wrong` of the kept shares.
  for (int w = 0; w < c.wrong; w++) {
    io::Bytes& b = held[w];
    switch (c.damage) {
      case Damage::kWholeShare:
        // Setting the low bit keeps the mask from being zero, so each chosen byte really changes.
        for (auto& x : b) x ^= static_cast<uint8_t>(rng() | 1);
        break;
      case Damage::kOneByte:
        b[rng() % c.s] ^= static_cast<uint8_t>(rng() | 1);
        break;
      // With wrong = 6, share 0 of those held is hit at 0, 6, 12 and so on, share 1 at 1, 7, 13.
      case Damage::kScattered:
        // Each damaged share is wrong at its own positions only, so no single
        // position has more than one wrong value.
        for (size_t t = w; t < c.s; t += c.wrong) b[t] ^= static_cast<uint8_t>(rng() | 1);
        break;
    }
  }
  std::vector<Share> shares;
  // The Share views held[i] rather than copying it, so a correction made by Decode shows up in
  // held when kOk compares it.
  for (int i = 0; i < c.m; i++) shares.push_back({nums[i], held[i]});
  io::Bytes out(c.k * c.s, 0xee);
  auto err = f->Decode(shares, out);
  std::string what = fmt::format("k={} n={} m={} s={} wrong={} damage={}", c.k, c.n, c.m, c.s,
                                 c.wrong, static_cast<int>(c.damage));
  switch (c.want) {
    case Want::kOk:
      ASSERT_FALSE(err) << what << ": " << err.Message();
      ASSERT_EQ(out, stripe) << what;
      for (int i = 0; i < c.m; i++) ASSERT_EQ(held[i], all[nums[i]]) << what << " share " << i;
      break;
    // Any k true shares fix the polynomial, so among k + 1 a single wrong share must contradict
    // the rest.
    case Want::kNotEnough:
      ASSERT_TRUE(err.Is(ErrNotEnoughShares)) << what << ": " << err.Message();
      break;
    case Want::kTooMany:
      ASSERT_TRUE(err.Is(ErrTooManyErrors)) << what << ": " << err.Message();
      break;
    // With m == k, decoding is an invertible map of the shares, so a changed share must change the
    // stripe.
    case Want::kUncheckedWrong:
      ASSERT_FALSE(err) << what;
      ASSERT_NE(out, stripe) << what;
      break;
  }
}

TEST(FEC, DecodeWithErasuresAndErrors) {
  std::mt19937 rng(11);
  // The bound (m - k) / 2 rounds down: 35 shares at k = 29 allow 3 wrong ones, so 3 whole shares
  // are repaired and 4 are refused.
  const InjectCase cases[] = {
      // Erasures only.
      {2, 4, 2, 16, 0, Damage::kOneByte, Want::kOk},
      {29, 130, 29, 1024, 0, Damage::kOneByte, Want::kOk},
      {29, 130, 35, 256, 0, Damage::kOneByte, Want::kOk},
      {1, 3, 1, 8, 0, Damage::kOneByte, Want::kOk},
      {256, 256, 256, 4, 0, Damage::kOneByte, Want::kOk},
      // k shares: no check, a wrong share goes through.
      {4, 10, 4, 32, 1, Damage::kWholeShare, Want::kUncheckedWrong},
      // k + 1: detected, not correctable.
      {2, 4, 3, 16, 1, Damage::kOneByte, Want::kNotEnough},
      {29, 130, 30, 512, 1, Damage::kWholeShare, Want::kNotEnough},
      // Correctable: a whole wrong share, single bytes, up to (m-k)/2.
      {2, 4, 4, 16, 1, Damage::kWholeShare, Want::kOk},
      {2, 4, 4, 16, 1, Damage::kOneByte, Want::kOk},
      {29, 130, 35, 1024, 1, Damage::kWholeShare, Want::kOk},
      {29, 130, 35, 1024, 3, Damage::kWholeShare, Want::kOk},
      {29, 130, 36, 1024, 3, Damage::kOneByte, Want::kOk},
      {1, 5, 5, 64, 2, Damage::kWholeShare, Want::kOk},
      {10, 30, 30, 128, 10, Damage::kWholeShare, Want::kOk},
      // Every field element is a point: located by Berlekamp-Welch instead
      // of syndromes.
      {240, 256, 256, 16, 3, Damage::kWholeShare, Want::kOk},
      // More shares wrong than (m-k)/2 overall, but at most one per position:
      // only a position-by-position correction repairs it.
      {4, 12, 12, 96, 6, Damage::kScattered, Want::kOk},
      {29, 130, 35, 1024, 5, Damage::kScattered, Want::kOk},
      // Too many.
      {2, 4, 4, 64, 2, Damage::kWholeShare, Want::kTooMany},
      {29, 130, 35, 1024, 4, Damage::kWholeShare, Want::kTooMany},
      {10, 30, 30, 128, 11, Damage::kWholeShare, Want::kTooMany},
  };
  for (const auto& c : cases) {
    for (int round = 0; round < 3; round++) RunInjection(c, rng);
  }
}

// Shares 1 to 255 of 256 hold every non-zero field point: the one value no
// share uses is 0, so error location must work on the points unshifted.
TEST(FEC, CorrectsWhenOnlyPointZeroIsFree) {
  std::mt19937 rng(5);
  // The 255 shares used leave 5 beyond k, which allows 2 wrong ones. Their points 2^1 to 2^255 end
  // at 1, because 2^255 = 1.
  const int k = 250, n = 256;
  const size_t s = 8;
  auto f = MustNew(k, n);
  io::Bytes stripe(k * s);
  for (auto& b : stripe) b = rng();
  auto all = AllShares(*f, stripe);
  for (int wrong = 0; wrong <= 2; wrong++) {
    // Share 0 is left out, so held[i] is share i + 1, and damage at 17 and 57 hits shares 18 and
    // 58.
    std::vector<io::Bytes> held(all.begin() + 1, all.end());
    for (int w = 0; w < wrong; w++) {
      for (auto& x : held[17 + 40 * w]) x ^= static_cast<uint8_t>(rng() | 1);
    }
    std::vector<Share> shares;
    for (int num = 1; num < n; num++) shares.push_back({num, held[num - 1]});
    io::Bytes out(stripe.size());
    ASSERT_FALSE(f->Decode(shares, out)) << "wrong=" << wrong;
    EXPECT_EQ(out, stripe) << "wrong=" << wrong;
  }
}

TEST(FEC, DecodeMatchesScalarReconstruction) {
  std::mt19937 rng(3);
  auto f = MustNew(29, 130);
  ScalarFEC ref(29, 130);
  io::Bytes stripe(29 * 40);
  for (int round = 0; round < 50; round++) {
    for (auto& b : stripe) b = rng();
    auto all = AllShares(*f, stripe);
    std::vector<int> nums(130);
    std::iota(nums.begin(), nums.end(), 0);
    std::shuffle(nums.begin(), nums.end(), rng);
    nums.resize(29);
    std::vector<Share> shares;
    std::vector<io::ConstByteSpan> spans;
    for (int num : nums) {
      shares.push_back({num, all[num]});
      spans.push_back(all[num]);
    }
    io::Bytes got(stripe.size()), want(stripe.size());
    ASSERT_FALSE(f->Decode(shares, got));
    ASSERT_FALSE(ref.Reconstruct(nums, spans, want));
    // A failure here means the two coders disagree; a failure on the next line means they agree on
    // a wrong stripe.
    ASSERT_EQ(got, want);
    ASSERT_EQ(got, stripe);
  }
}

TEST(FEC, DecodeRefusesMalformedShares) {
  auto f = MustNew(2, 4);
  io::Bytes a(4), b(4), c(3), out(8), small(7);
  std::vector<Share> one = {{0, a}};
  EXPECT_TRUE(f->Decode(one, out).Is(ErrNotEnoughShares));
  std::vector<Share> dup = {{1, a}, {1, b}};
  EXPECT_FALSE(f->Decode(dup, out).ok());
  std::vector<Share> range = {{0, a}, {4, b}};
  EXPECT_FALSE(f->Decode(range, out).ok());
  std::vector<Share> lens = {{0, a}, {1, c}};
  EXPECT_FALSE(f->Decode(lens, out).ok());
  std::vector<Share> good = {{0, a}, {1, b}};
  EXPECT_EQ(f->Decode(good, small).Message(), "output length must be 8");
}

TEST(BerlekampWelch, FindsPolynomialWithinErrorBound) {
  // P(x) = 3 + 5x + 7x^2 over 8 points (k = 3, e = 2), two values wrong.
  const uint8_t p[3] = {3, 5, 7};
  // Eight points satisfy m >= k + 2e, which is 7 here.
  uint8_t xs[8], ys[8], got[3];
  for (int i = 0; i < 8; i++) {
    xs[i] = gf::Point(i);
    ys[i] = p[0] ^ gf::Mul(p[1], xs[i]) ^ gf::Mul(p[2], gf::Mul(xs[i], xs[i]));
  }
  ys[1] ^= 0x40;
  ys[6] ^= 0x01;
  ASSERT_TRUE(BerlekampWelch(xs, ys, 8, 3, 2, got));
  EXPECT_EQ(std::vector<uint8_t>(got, got + 3), std::vector<uint8_t>(p, p + 3));
  ys[5] ^= 0x10;  // a third wrong value is beyond e
  // Two different polynomials of degree < 3 agree in at most 2 points, so they differ in at least
  // 6 of the 8. The values are now 3 away from P and so at least 3 away from any other, which
  // leaves none within e = 2.
  EXPECT_FALSE(BerlekampWelch(xs, ys, 8, 3, 2, got));
}

}  // namespace
}  // namespace kuvra::platform::reedsolomon
