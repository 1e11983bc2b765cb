// Runs every benchmark, then prints each `X` against its peer measured in the same run (CPU time): `X_Hand`, a
// hand-written codec, or `X_Protobuf`, libprotobuf's generated code for the same schema.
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
    const std::pair<std::string, const char*> peers[] = {{"_Hand", "the hand-written peer's"},
                                                         {"_Protobuf", "libprotobuf's"}};
    for (const auto& [suffix, who] : peers) {
      for (const auto& [name, peer_time] : times_) {
        if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
          continue;
        }
        const auto ours = times_.find(name.substr(0, name.size() - suffix.size()));
        if (ours == times_.end() || peer_time <= 0) continue;
        std::printf("%-36s %.2fx %s time\n", ours->first.c_str(), ours->second / peer_time, who);
      }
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
