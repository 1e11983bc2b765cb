// Runs every benchmark, then prints each `X` against its peer `X_Hand` measured in the same run (CPU time).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

namespace {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      // With --benchmark_repetitions the fastest repetition counts: the least disturbed by other load.
      const auto [it, fresh] = times_.try_emplace(r.run_name.function_name, r.GetAdjustedCPUTime());
      if (!fresh && r.GetAdjustedCPUTime() < it->second) it->second = r.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratios() const {
    const std::string suffix = "_Hand";
    for (const auto& [name, peer_time] : times_) {
      if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
        continue;
      }
      const auto ours = times_.find(name.substr(0, name.size() - suffix.size()));
      if (ours == times_.end() || peer_time <= 0) continue;
      std::printf("%-28s %.2fx the hand-written peer's time\n", ours->first.c_str(), ours->second / peer_time);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
