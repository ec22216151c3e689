// EncodeReader over a 64 MiB segment with 29-of-130 and 1 KiB shares, all
// 130 piece readers drained at once, beside encoding every share of the
// same stripes in memory. Also reports the peak resident memory, which must
// stay far below 130 copies of the segment: the input is spooled once.
#include <sys/resource.h>

#include <memory>
#include <thread>
#include <vector>

#include "bench/ratio.h"
#include "pkg/eestream/encode.h"
#include "pkg/eestream/rs.h"

namespace {

namespace ee = kuvra::pkg::eestream;
namespace io = kuvra::platform::io;

// Compares streaming encoding, where 130 threads each drain one piece reader, with a plain loop
// that encodes the same stripes from memory. Both sides take their input from Segment, built once,
// and their parameters from Strategy, and both count the segment's bytes. The streaming side also
// checks each piece's length and reports the peak memory beside the size that a copy of the
// segment per piece would take.
constexpr int kK = 29, kN = 130, kShare = 1024;
constexpr size_t kStripe = static_cast<size_t>(kK) * kShare;
// Rounded down to whole stripes: 64 MiB holds 2259 stripes of 29696 bytes, so the segment is
// 67083264 bytes and each piece 2259 KiB.
constexpr size_t kSegment = (64u << 20) / kStripe * kStripe;

std::shared_ptr<const io::Bytes> Segment() {
  static auto b = [] {
    auto v = std::make_shared<io::Bytes>(kSegment);
    for (size_t i = 0; i < v->size(); i++) (*v)[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
    return v;
  }();
  return b;
}

ee::RedundancyStrategy Strategy() {
  return *ee::NewRedundancyStrategy(*ee::NewRSSchemeFor(kK, kN, kShare), 35, 80);
}

double PeakRSSMiB() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  // Linux gives ru_maxrss in KiB, hence the division. It is the peak of the whole process so far
  // and never falls, so it includes the segment itself.
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

void BM_EncodeReaderSegment(benchmark::State& state) {
  auto seg = Segment();
  auto rs = Strategy();
  for (auto _ : state) {
    auto pieces = ee::EncodeReader({}, std::make_shared<io::SpanReader>(*seg), rs);
    if (!pieces) {
      state.SkipWithError(pieces.err().Message().c_str());
      return;
    }
    std::vector<int64_t> got(kN);
    {
      // The inner scope joins the threads at its end; the Close calls and the reading of got below
      // rely on that.
      std::vector<std::jthread> readers;
      for (int i = 0; i < kN; i++) {
        // The index is captured by value because the loop moves on, and each thread writes only
        // its own slot of got, so no lock is needed.
        readers.emplace_back([&, i] {
          io::Bytes buf(32 << 10);
          for (;;) {
            auto r = (*pieces)[i]->Read(buf);
            // Bytes are added before the error is looked at, since a read may deliver both. The
            // end of the stream also arrives as an error; a real failure shows up as a short piece
            // below.
            got[i] += static_cast<int64_t>(r.n);
            if (r.err) break;
          }
        });
      }
    }
    for (auto& p : *pieces) (void)p->Close();
    for (int i = 0; i < kN; i++) {
      if (got[i] != static_cast<int64_t>(kSegment / kK)) state.SkipWithError("short piece");
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kSegment));
  state.counters["peak_rss_MiB"] = PeakRSSMiB();
  // About 8317 MiB, the figure to hold the measured peak against.
  state.counters["segment_x_n_MiB"] = static_cast<double>(kSegment) * kN / (1 << 20);
}

void BM_EncodeAllSharesInMemory(benchmark::State& state) {
  auto seg = Segment();
  auto rs = Strategy();
  for (auto _ : state) {
    for (size_t off = 0; off < kSegment; off += kStripe) {
      auto err = rs.Encode({seg->data() + off, kStripe},
                           [](int, io::ConstByteSpan s) { benchmark::DoNotOptimize(s.data()); });
      benchmark::DoNotOptimize(err);
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kSegment));
}

BENCHMARK(BM_EncodeReaderSegment)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_EncodeAllSharesInMemory)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  return bench::RunWithRatios(argc, argv,
                              {{"BM_EncodeReaderSegment", "BM_EncodeAllSharesInMemory", 0.3}});
}
