// Benchmark mains that print measured figures as ratios against a baseline
// measured in the same run:
//
//   int main(int argc, char** argv) {
//     return bench::RunWithRatios(argc, argv, {{"BM_Ours", "BM_Raw", 0.7}});
//   }
//
// For each pair the ratio of items per second (bytes per second when items
// are not set) is printed as
//   ratio BM_Ours / BM_Raw = 0.93 (target >= 0.70) ok
//
// On a machine with other load, run with
//   --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
// so that both sides of a pair are measured in turns; the ratio then uses
// the medians of the repetitions.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace bench {

struct RatioSpec {
  std::string ours;
  std::string baseline;
  double target = 0;  // 0: print only
};

class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      // A single run's rate, replaced by the median once repetitions end.
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type != Run::RT_Iteration && !median) continue;
      double rate = 0;
      if (auto it = r.counters.find("items_per_second"); it != r.counters.end()) rate = it->second;
      else if (auto b = r.counters.find("bytes_per_second"); b != r.counters.end()) rate = b->second;
      const std::string& name = r.run_name.function_name;
      if (median) {
        medians[name] = rate;
        rates[name] = rate;
      } else if (!medians.count(name)) {
        rates[name] = rate;
      }
    }
  }
  std::map<std::string, double> rates;
  std::map<std::string, double> medians;
};

inline int RunWithRatios(int argc, char** argv, const std::vector<RatioSpec>& specs) {
  benchmark::Initialize(&argc, argv);
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  bool all_ok = true;
  for (const auto& s : specs) {
    auto a = reporter.rates.find(s.ours), b = reporter.rates.find(s.baseline);
    if (a == reporter.rates.end() || b == reporter.rates.end() || b->second <= 0) continue;
    double ratio = a->second / b->second;
    bool ok = s.target <= 0 || ratio >= s.target;
    all_ok = all_ok && ok;
    if (s.target > 0)
      std::printf("ratio %s / %s = %.3f (target >= %.2f) %s\n", s.ours.c_str(), s.baseline.c_str(), ratio,
                  s.target, ok ? "ok" : "BELOW TARGET");
    else
      std::printf("ratio %s / %s = %.3f\n", s.ours.c_str(), s.baseline.c_str(), ratio);
  }
  benchmark::Shutdown();
  return all_ok ? 0 : 1;
}

}  // namespace bench
