// The data path over loopback storage nodes (TLS, real gRPC): a segment Put
// and Get through the erasure-code client against encoding alone, and one
// piece upload through the piece-store client (signed orders, buffers,
// hashes) against the bare upload stream carrying the same bytes.
#include <benchmark/benchmark.h>

#include <thread>

#include "bench/ec_nodes.h"
#include "bench/ratio.h"
#include "pkg/eestream/encode.h"
#include "pkg/pb/ids.h"
#include "pkg/storage/ec/client.h"
#include "uplink/piecestore/piecestore.h"
#include "uplink/piecestore/testnode/testnode.h"

namespace {

using namespace kuvra;
namespace testnode = uplink::piecestore::testnode;

// Four shares of 1024 bytes make a 4 KiB stripe, so the 8 MiB segment is 2048 whole stripes and
// each of the ten pieces comes to 2 MiB.
constexpr int kK = 4, kRepair = 6, kOptimal = 8, kN = 10, kShare = 1024;
constexpr size_t kSegment = 8 << 20;
// Both upload benchmarks cut their data out of net.segment, so this must not exceed kSegment, and
// it must stay a multiple of 1 MiB because each slice is taken at full length.
constexpr size_t kPiece = 8 << 20;

using bench::Must;

struct Net : bench::NodeNet {
  Net() : NodeNet(kK, kRepair, kOptimal, kN, kShare, kSegment) {}
  // The nodes, uplink and segment are built on the first call and shared from then on; the
  // benchmarks call this before their timed loops, which keeps the set-up out of the figures.
  static Net& Get() {
    static Net net;
    return net;
  }
};

void BM_ECPut(benchmark::State& state) {
  Net& net = Net::Get();
  for (auto _ : state) {
    // Reading uses the reader up, so each iteration starts a new one over the same bytes.
    io::SpanReader in(net.segment);
    auto r = net.ec->Put(Context(), net.limits, net.rs, in, Time());
    if (!r) state.SkipWithError(r.error().Message().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSegment));
}

void BM_ECGet(benchmark::State& state) {
  Net& net = Net::Get();
  io::SpanReader in(net.segment);
  auto put = Must(net.ec->Put(Context(), net.limits, net.rs, in, Time()));
  pkg::storage::ec::LimitList stored(net.limits.size());
  for (size_t i = 0; i < stored.size(); i++) {
    // A slot without a hash stays empty, so Get is offered only the pieces this upload stored,
    // each still at the index of its node.
    if (put.hashes[i]) stored[i] = net.limits[i];
  }
  for (auto _ : state) {
    auto rr = Must(net.ec->Get(Context(), stored, net.rs.Scheme(), kSegment));
    auto rc = Must(rr->Range(Context(), 0, kSegment));
    io::DiscardWriter sink;
    io::CopyResult c = io::Copy(sink, *rc);
    // The length is compared too, so a stream that ends early without an error also counts as a
    // failure.
    if (c.err || c.n != kSegment) state.SkipWithError("short read");
    (void)rc->Close();  // the full read above is what the benchmark checks
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSegment));
}

// Encoding alone: every piece reader drained by a task of its own.
void BM_EncodeOnly(benchmark::State& state) {
  Net& net = Net::Get();
  for (auto _ : state) {
    auto in = std::make_shared<io::SpanReader>(net.segment);  // a whole number of stripes
    auto readers = Must(pkg::eestream::EncodeReader(Context(), in, net.rs));
    std::vector<std::jthread> tasks;
    for (auto& r : readers) {
      // The task keeps a reference into readers, so that vector must not change while tasks run.
      tasks.emplace_back([&r] {
        io::DiscardWriter sink;
        io::Copy(sink, *r);
        (void)r->Close();  // a reader's close is not what is measured
      });
    }
    // Destroying a jthread joins it, so this has to come before the readers are destroyed. The
    // wait is inside the loop and therefore timed.
    tasks.clear();
    readers.clear();
  }
  // Counts source bytes, not the 2.5 times as many that come out encoded, so the rate compares
  // directly with BM_ECPut and BM_ECGet.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSegment));
}

void BM_PieceUpload(benchmark::State& state) {
  Net& net = Net::Get();
  auto conn = Must(net.uplink.transport->DialNode(Context(), net.nodes[0]->AsNode()));
  auto client = uplink::piecestore::NewClient(platform::log::Logger::Nop(),
                                              pkg::auth::signing::SignerFromFullIdentity(net.uplink.ident), conn,
                                              uplink::piecestore::kDefaultConfig);
  // Piece 100 here and 101 in the raw benchmark stay clear of each other and of 1 to 10, which
  // LimitsFor hands out on the same nodes.
  const auto limit = testnode::LimitFor(net.nodes[0]->ID(), testnode::TestPieceID(100));
  for (auto _ : state) {
    auto up = Must(client->Upload(Context(), limit));
    for (size_t off = 0; off < kPiece; off += 32 << 10) {
      up->Write(io::ConstByteSpan(net.segment).subspan(off, 32 << 10));
    }
    if (up->Commit().err) state.SkipWithError("commit failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPiece));
}

// The bare stream: the limit, the bytes in 1 MiB chunks, an unsigned end.
void BM_PieceUploadRawStream(benchmark::State& state) {
  Net& net = Net::Get();
  auto conn = Must(net.uplink.transport->DialNode(Context(), net.nodes[0]->AsNode()));
  auto stub = kuvra::pkg::pb::NewPiecestoreClient(conn);
  const auto limit = testnode::LimitFor(net.nodes[0]->ID(), testnode::TestPieceID(101));
  for (auto _ : state) {
    auto up = Must(stub->Upload(Context()));
    ::piecestore::PieceUploadRequest first;
    *first.mutable_limit() = limit;
    // A failed send shows in CloseAndRecv's answer.
    (void)up->Send(first);
    // Eight messages, at offsets 0, 1 MiB and so on up to 7 MiB.
    for (size_t off = 0; off < kPiece; off += 1 << 20) {
      ::piecestore::PieceUploadRequest chunk;
      chunk.mutable_chunk()->set_offset(static_cast<int64_t>(off));
      chunk.mutable_chunk()->set_data(std::string(io::AsString(io::ConstByteSpan(net.segment).subspan(off, 1 << 20))));
      (void)up->Send(chunk);
    }
    ::piecestore::PieceUploadRequest done;
    done.mutable_done()->set_piece_id(limit.piece_id());
    (void)up->Send(done);
    if (!up->CloseAndRecv()) {
      state.SkipWithError("piece upload failed");
      // The library accepts leaving the loop early only after SkipWithError has been called.
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPiece));
}

// Much of the work runs on other threads, so rates are taken from wall time; the benchmark
// thread's CPU time would miss it.
BENCHMARK(BM_EncodeOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ECPut)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ECGet)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PieceUploadRawStream)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PieceUpload)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // With targets of 0 the ratios never change the exit status. The names must match the registered
  // functions, or the pair is left out of the output.
  return bench::RunWithRatios(argc, argv,
                              {{"BM_ECPut", "BM_EncodeOnly", 0},
                               {"BM_ECGet", "BM_EncodeOnly", 0},
                               {"BM_PieceUpload", "BM_PieceUploadRawStream", 0}});
}
