// One writer and 130 readers pushing 64 MiB through the tee file, against
// memcpy bandwidth measured in the same run. Prints the readers' total
// bytes per second and its ratio to memcpy (target >= 0.25).
#include <benchmark/benchmark.h>

#include <cstring>
#include <thread>
#include <vector>

#include "bench/ratio.h"
#include "internal/sync2/copy.h"
#include "internal/sync2/tee.h"

namespace {

namespace sync2 = kuvra::internal::sync2;
namespace io = kuvra::platform::io;

constexpr int kReaders = 130;
// One iteration delivers 130 times 64 MiB, 8320 MiB in total, to the readers.
constexpr size_t kStream = size_t{64} << 20;
constexpr size_t kReadBuffer = size_t{32} << 10;

std::vector<uint8_t> Pattern() {
  std::vector<uint8_t> data(kStream);
  // The product alone repeats every 256 bytes; the shifted term adds one per 4 KiB block, so
  // neighbouring blocks differ.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + (i >> 12));
  return data;
}

void BM_Memcpy(benchmark::State& state) {
  const std::vector<uint8_t> src = Pattern();
  std::vector<uint8_t> dst(kStream);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), kStream);
    // These two calls keep the compiler from dropping a copy whose result is not read.
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStream));
}

void BM_TeeFile(benchmark::State& state) {
  const std::vector<uint8_t> src = Pattern();
  for (auto _ : state) {
    auto tee = sync2::NewTeeFile(kReaders, "");
    if (!tee) {
      state.SkipWithError(tee.error().Message().c_str());
      return;
    }
    std::vector<size_t> got(kReaders);
    std::vector<std::jthread> readers;
    readers.reserve(kReaders);
    for (int i = 0; i < kReaders; ++i) {
      // i is captured by value because the loop goes on changing it; each thread writes only its
      // own slot of got, so no lock is needed.
      readers.emplace_back([&, i] {
        auto& r = *tee->readers[static_cast<size_t>(i)];
        std::vector<uint8_t> buf(kReadBuffer);
        for (;;) {
          auto [n, err] = r.Read(buf);
          // Added before err is tested, so bytes returned together with the end of the stream
          // still count.
          got[static_cast<size_t>(i)] += n;
          if (err) break;
        }
        (void)r.Close();  // the byte counts below are the check
      });
    }
    io::SpanReader in(src);
    auto copied = sync2::Copy(kuvra::Context(), *tee->writer, in);
    (void)tee->writer->Close();  // the byte counts below are the check
    // Readers loop until Read reports an error or the end, so the writer is closed before this
    // wait. Only after the join may got be read.
    readers.clear();  // joins
    for (size_t n : got) {
      if (copied.err || n != kStream) {
        state.SkipWithError("a reader did not get the whole stream");
        return;
      }
    }
  }
  // Sums what all readers received, so the 0.25 target compares their combined rate with one
  // memcpy: at 10 GiB/s for memcpy they need 2.5 GiB/s together, about 20 MiB/s each.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStream * kReaders));
  state.counters["readers"] = kReaders;
}

BENCHMARK(BM_Memcpy)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TeeFile)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  return bench::RunWithRatios(argc, argv, {{"BM_TeeFile", "BM_Memcpy", 0.25}});
}
