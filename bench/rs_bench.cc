// The Reed-Solomon coder beside raw ISA-L calls on the same buffers:
// encoding every share of a 29-of-130 stripe, decoding with 10 data shares
// missing (against ISA-L with the decode matrix inverted once), and
// decoding with one wholly wrong share among 35 (against clean decoding).
#include <isa-l/erasure_code.h>

#include <cstring>
#include <numeric>
#include <string>
#include <utility>
#include <random>
#include <vector>

#include "bench/ratio.h"
#include "platform/reedsolomon/reedsolomon.h"

namespace {

namespace rs = kuvra::platform::reedsolomon;
using Bytes = std::vector<uint8_t>;

// Runs the coder and ISA-L over identical pseudo-random stripes at the share size given as the
// benchmark argument. EncodeStripe prepares shares for the decode benchmarks, which compare the
// rebuilt stripe with the original after the loop, outside the timing. The raw sides prepare their
// tables before the loop, so they time only the arithmetic and the copying. main registers the
// benchmarks under names that carry the share size and then checks the ratios.
constexpr int kK = 29, kN = 130;

Bytes Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& v : b) v = static_cast<uint8_t>(rng());
  return b;
}

std::shared_ptr<const rs::FEC> Coder() {
  // One coder serves all benchmarks, so building it is not repeated for each of them.
  static auto f = *rs::FEC::New(kK, kN);
  return f;
}

void BM_EncodeAll(benchmark::State& state) {
  const size_t s = static_cast<size_t>(state.range(0));
  auto f = Coder();
  Bytes stripe = Random(kK * s, 1);
  for (auto _ : state) {
    auto err = f->Encode(stripe, [](int, kuvra::io::ConstByteSpan share) {
      benchmark::DoNotOptimize(share.data());
    });
    benchmark::DoNotOptimize(err);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stripe.size()));
}

void BM_RawEncodeAll(benchmark::State& state) {
  const size_t s = static_cast<size_t>(state.range(0));
  auto f = Coder();
  Bytes stripe = Random(kK * s, 1);
  Bytes parity((kN - kK) * s);
  Bytes matrix(f->Matrix().begin(), f->Matrix().end());
  // ISA-L expands each coefficient to 32 bytes: 32 * 29 * 101 = 93728 bytes for the 101 parity
  // rows.
  Bytes tables(32 * kK * (kN - kK));
  // The first 29 rows of the matrix reproduce the data shares, so the parity rows begin 29 * 29 =
  // 841 bytes in.
  ec_init_tables(kK, kN - kK, matrix.data() + kK * kK, tables.data());
  uint8_t* data[kK];
  uint8_t* coding[kN - kK];
  for (int i = 0; i < kK; i++) data[i] = stripe.data() + i * s;
  for (int i = 0; i < kN - kK; i++) coding[i] = parity.data() + i * s;
  for (auto _ : state) {
    ec_encode_data(static_cast<int>(s), kK, kN - kK, tables.data(), data, coding);
    benchmark::DoNotOptimize(parity.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stripe.size()));
}

struct Encoded {
  Bytes stripe;
  std::vector<Bytes> shares;
};

Encoded EncodeStripe(size_t s) {
  Encoded e{Random(kK * s, 2), {}};
  (void)Coder()->Encode(e.stripe, [&](int, kuvra::io::ConstByteSpan sh) {
    // The share number is dropped, so looking up e.shares by number relies on Encode handing the
    // shares over in ascending order from 0.
    e.shares.emplace_back(sh.begin(), sh.end());
  });
  return e;
}

// Shares 10..38: data shares 0-9 missing, replaced by parity 29-38.
std::vector<int> MissingTenData() {
  std::vector<int> nums(kK);
  std::iota(nums.begin(), nums.end(), 10);
  return nums;
}

void BM_DecodeTenMissing(benchmark::State& state) {
  const size_t s = static_cast<size_t>(state.range(0));
  auto f = Coder();
  auto e = EncodeStripe(s);
  std::vector<rs::Share> shares;
  for (int num : MissingTenData()) shares.push_back({num, e.shares[num]});
  Bytes out(kK * s);
  for (auto _ : state) {
    auto err = f->Decode(shares, out);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(out.data());
  }
  if (out != e.stripe) state.SkipWithError("wrong result");
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(out.size()));
}

void BM_RawDecodeTenMissing(benchmark::State& state) {
  const size_t s = static_cast<size_t>(state.range(0));
  auto f = Coder();
  auto e = EncodeStripe(s);
  auto nums = MissingTenData();
  // Invert the rows of the shares held once. Each round gives what a decode
  // gives, the whole stripe: the data shares held are copied into place and
  // data shares 0-9 are rebuilt straight into theirs.
  Bytes sub(kK * kK), inv(kK * kK);
  // Row i of sub is the matrix row of the i-th share held: row 0 comes from share 10, at offset
  // 290, and row 19 from share 29, the first parity share.
  for (int i = 0; i < kK; i++) std::memcpy(&sub[i * kK], &f->Matrix()[nums[i] * kK], kK);
  // The inversion overwrites sub, which is not used again. Row d of inv then holds the factors
  // that give data share d from the 29 shares held.
  gf_invert_matrix(sub.data(), inv.data(), kK);
  Bytes tables(32 * kK * 10);
  // Only data shares 0-9 are missing, so the first ten rows of inv are enough.
  ec_init_tables(kK, 10, inv.data(), tables.data());
  uint8_t* in[kK];
  uint8_t* out[10];
  Bytes stripe(kK * s);
  // The inputs must be in the same order as the rows of sub, or the inverse would be applied to
  // the wrong shares.
  for (int i = 0; i < kK; i++) in[i] = e.shares[nums[i]].data();
  for (int i = 0; i < 10; i++) out[i] = stripe.data() + i * s;
  for (auto _ : state) {
    for (int num : nums) {
      // Copies shares 10-28, already plain data, to their places; parity shares 29-38 serve only
      // as input to the rebuild.
      if (num < kK) std::memcpy(stripe.data() + num * s, e.shares[num].data(), s);
    }
    ec_encode_data(static_cast<int>(s), kK, 10, tables.data(), in, out);
    benchmark::DoNotOptimize(stripe.data());
  }
  if (stripe != e.stripe) state.SkipWithError("wrong result");
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kK * s));
}

// 35 shares (all data and parity 29-34); with `wrong`, share 31 is replaced
// by garbage before every decode (Decode repairs it in place).
void DecodeThirtyFive(benchmark::State& state, bool wrong) {
  const size_t s = static_cast<size_t>(state.range(0));
  auto f = Coder();
  auto e = EncodeStripe(s);
  // Copies, so that the garbage written to share 31 leaves e.shares intact for the final
  // comparison.
  std::vector<Bytes> held(e.shares.begin(), e.shares.begin() + 35);
  Bytes garbage = Random(s, 3);
  std::vector<rs::Share> shares;
  // Decode repairs the bytes of held through these entries, so held must not be resized once they
  // are built.
  for (int i = 0; i < 35; i++) shares.push_back({i, held[i]});
  Bytes out(kK * s);
  for (auto _ : state) {
    // Restores the starting state, since the previous decode repaired the share. The clean case
    // copies as well, so both sides bear the same cost. Six shares beyond the 29 needed allow up
    // to three wrong ones to be corrected.
    std::memcpy(held[31].data(), wrong ? garbage.data() : e.shares[31].data(), s);
    auto err = f->Decode(shares, out);
    if (err) state.SkipWithError(err.Message().c_str());
    benchmark::DoNotOptimize(out.data());
  }
  // Checks the decoded stripe and also that share 31 holds its right bytes again.
  if (out != e.stripe || held[31] != e.shares[31]) state.SkipWithError("wrong result");
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(out.size()));
}

void BM_DecodeOneWrongOf35(benchmark::State& state) { DecodeThirtyFive(state, true); }
void BM_DecodeCleanOf35(benchmark::State& state) { DecodeThirtyFive(state, false); }

}  // namespace

int main(int argc, char** argv) {
  // Named per share size: the ratios are matched by benchmark name.
  for (auto [suffix, s] : {std::pair{"1KiB", 1024}, {"256KiB", 256 << 10}}) {
    std::string sfx = suffix;
    // The argument is not part of the function name that the ratios look up, so without the suffix
    // both share sizes would write to the same entry.
    benchmark::RegisterBenchmark(("BM_EncodeAll_" + sfx).c_str(), BM_EncodeAll)->Arg(s);
    benchmark::RegisterBenchmark(("BM_RawEncodeAll_" + sfx).c_str(), BM_RawEncodeAll)->Arg(s);
    benchmark::RegisterBenchmark(("BM_DecodeTenMissing_" + sfx).c_str(), BM_DecodeTenMissing)->Arg(s);
    benchmark::RegisterBenchmark(("BM_RawDecodeTenMissing_" + sfx).c_str(), BM_RawDecodeTenMissing)
        ->Arg(s);
  }
  benchmark::RegisterBenchmark("BM_DecodeOneWrongOf35_1KiB", BM_DecodeOneWrongOf35)->Arg(1024);
  benchmark::RegisterBenchmark("BM_DecodeCleanOf35_1KiB", BM_DecodeCleanOf35)->Arg(1024);
  // The last pair sets decoding with a wrong share against clean decoding by the same coder, so
  // its 0.3 bounds the cost of the repair.
  return bench::RunWithRatios(argc, argv,
                              {{"BM_EncodeAll_1KiB", "BM_RawEncodeAll_1KiB", 0.9},
                               {"BM_EncodeAll_256KiB", "BM_RawEncodeAll_256KiB", 0.9},
                               {"BM_DecodeTenMissing_1KiB", "BM_RawDecodeTenMissing_1KiB", 0.8},
                               {"BM_DecodeTenMissing_256KiB", "BM_RawDecodeTenMissing_256KiB", 0.8},
                               {"BM_DecodeOneWrongOf35_1KiB", "BM_DecodeCleanOf35_1KiB", 0.3}});
}
