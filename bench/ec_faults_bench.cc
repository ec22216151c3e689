// A segment Put and Get at 29/35/80/130 over 130 loopback storage nodes
// (TLS, real gRPC), with 30 of the nodes silent (they accept the transfer
// and never answer) against all of them healthy, measured in the same run.
// Silent nodes must cost the upload no more than its long tail and the
// download no more than replacing the pieces that do not deliver.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>

#include "bench/ec_nodes.h"
#include "bench/ratio.h"
#include "pkg/storage/ec/client.h"
#include "uplink/piecestore/testnode/testnode.h"

namespace {

using namespace kuvra;
using namespace std::chrono_literals;
namespace testnode = uplink::piecestore::testnode;

constexpr int kK = 29, kRepair = 35, kOptimal = 80, kN = 130, kShare = 1024, kSilent = 30;
constexpr size_t kSegment = 16 << 20;

using bench::Must;

struct Net : bench::NodeNet {
  std::vector<int> silent;             // node indexes
  pkg::storage::ec::LimitList stored;  // the pieces of one healthy upload

  Net() : NodeNet(kK, kRepair, kOptimal, kN, kShare, kSegment) {
    std::vector<int> all(kN);
    for (int i = 0; i < kN; i++) all[i] = i;
    std::mt19937 rng(7);
    std::shuffle(all.begin(), all.end(), rng);
    silent.assign(all.begin(), all.begin() + kSilent);

    io::SpanReader in(segment);
    auto put = Must(ec->Put(Context(), limits, rs, in, Time()));
    stored.resize(limits.size());
    for (size_t i = 0; i < stored.size(); i++) {
      if (put.hashes[i]) stored[i] = limits[i];
    }
  }
  void Silence(bool on) {
    for (int i : silent) nodes[i]->SetStall(on ? std::chrono::milliseconds(1h) : 0ms);
  }
  static Net& Get() {
    static Net net;
    return net;
  }
};

void Put(benchmark::State& state, bool silent) {
  Net& net = Net::Get();
  net.Silence(silent);
  for (auto _ : state) {
    io::SpanReader in(net.segment);
    auto r = net.ec->Put(Context(), net.limits, net.rs, in, Time());
    if (!r) state.SkipWithError(r.error().Message().c_str());
  }
  net.Silence(false);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSegment));
}

void Get(benchmark::State& state, bool silent) {
  Net& net = Net::Get();
  net.Silence(silent);
  for (auto _ : state) {
    auto rr = Must(net.ec->Get(Context(), net.stored, net.rs.Scheme(), kSegment));
    auto rc = Must(rr->Range(Context(), 0, kSegment));
    io::DiscardWriter sink;
    io::CopyResult c = io::Copy(sink, *rc);
    if (c.err || c.n != static_cast<int64_t>(kSegment)) state.SkipWithError("short read");
    (void)rc->Close();  // the full read above is what the benchmark checks
  }
  net.Silence(false);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSegment));
}

void BM_PutHealthy(benchmark::State& state) { Put(state, false); }
void BM_PutSilent30(benchmark::State& state) { Put(state, true); }
void BM_GetHealthy(benchmark::State& state) { Get(state, false); }
void BM_GetSilent30(benchmark::State& state) { Get(state, true); }

BENCHMARK(BM_PutHealthy)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_PutSilent30)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_GetHealthy)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_GetSilent30)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace

int main(int argc, char** argv) {
  return bench::RunWithRatios(argc, argv,
                              {{"BM_PutSilent30", "BM_PutHealthy", 0.7}, {"BM_GetSilent30", "BM_GetHealthy", 0.7}});
}
