// Benchmark output followed by the time ratios of named pairs of runs from the same run (ours against a
// peer): the median when the runs are repeated, the single run otherwise. The times are CPU times, which a
// shared, loaded machine disturbs less than wall-clock times (the benchmarks are single-threaded).
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace bench_ratios {

struct Pair {
  const char* ours;
  const char* peer;
};

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // `wall_clock` for benchmarks whose work runs on other threads than the benchmark's own.
  explicit RatioReporter(std::vector<Pair> pairs, bool wall_clock = false)
      : pairs_(std::move(pairs)), wall_clock_(wall_clock) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const std::string name = run.run_name.function_name;
      const double time = wall_clock_ ? run.GetAdjustedRealTime() : run.GetAdjustedCPUTime();
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        times_[name] = time;
        medians_[name] = true;
      } else if (run.run_type == Run::RT_Iteration && !medians_[name]) {
        times_[name] = time;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The time of a run in its benchmark's unit, or 0 when it did not run.
  [[nodiscard]] double time_of(const std::string& name) const {
    const auto it = times_.find(name);
    return it == times_.end() ? 0 : it->second;
  }

  void print_ratios() const {
    std::printf("\nratio (time of the first over the second; below 1.00 means the first is faster)\n");
    for (const auto& [ours, peer] : pairs_) {
      const auto a = times_.find(ours), b = times_.find(peer);
      if (a == times_.end() || b == times_.end() || b->second == 0) continue;
      std::printf("  %-30s / %-26s %6.2f  (%.0f per second)\n", ours, peer, a->second / b->second,
                  1e9 / a->second);
    }
  }

 private:
  std::vector<Pair> pairs_;
  bool wall_clock_ = false;
  std::map<std::string, double> times_;
  std::map<std::string, bool> medians_;
};

// Runs the registered benchmarks and prints the ratios of `pairs` after the table.
inline int run_with_ratios(int argc, char** argv, std::vector<Pair> pairs) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter(std::move(pairs));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench_ratios
