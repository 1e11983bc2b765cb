// Figures a benchmark program records by name while it runs, and the lines that set ours against a peer
// measured in the same run, printed after the table.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace bench_common {

using Figures = std::map<std::string, double, std::less<>>;

// Per-second rates by name: higher is better.
inline Figures& rates() {
  static Figures r;
  return r;
}

// The fastest repetition stands for the run: the machine is shared.
inline void keep_best_rate(std::string_view name, double items, double seconds) {
  const double rate = items / std::max(seconds, 1e-9);
  auto [it, fresh] = rates().try_emplace(std::string(name), rate);
  if (!fresh) it->second = std::max(it->second, rate);
}

// For the lower-is-better figures (time per item): the least disturbed repetition is the smallest.
inline void keep_lowest(Figures& figures, std::string_view name, double value) {
  auto [it, fresh] = figures.try_emplace(std::string(name), value);
  if (!fresh) it->second = std::min(it->second, value);
}

// "what   ours unit vs theirs unit  ratio r"; nothing when either side did not run. `scale` converts the
// stored figure into the printed unit.
inline void print_ratio(const Figures& figures, const char* what, std::string_view ours, std::string_view theirs,
                        const char* unit = "/s", double scale = 1.0) {
  const auto a = figures.find(ours), b = figures.find(theirs);
  if (a == figures.end() || b == figures.end() || b->second == 0) return;
  std::printf("%-44s %14.1f %s vs %14.1f %s  ratio %.3f\n", what, a->second * scale, unit, b->second * scale, unit,
              a->second / b->second);
}

// Pairs every benchmark `X` with its peer `X<suffix>` of the same run. The figure of a name is its
// fastest repetition: CPU time (the benchmarks are single-threaded, and CPU time is what a loaded machine
// disturbs least) or, when `counter` is given, the highest value of that rate counter.
class SuffixPeerReporter : public benchmark::ConsoleReporter {
 public:
  struct Peer {
    std::string suffix;
    std::string label;  // printed after the ratio, e.g. "libprotobuf's time"
  };

  explicit SuffixPeerReporter(std::vector<Peer> peers, std::string counter = {}, std::string heading = {})
      : peers_(std::move(peers)), counter_(std::move(counter)), heading_(std::move(heading)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      if (counter_.empty()) {
        keep_lowest(figures_, r.run_name.function_name, r.GetAdjustedCPUTime());
      } else if (auto c = r.counters.find(counter_); c != r.counters.end()) {
        auto [it, fresh] = figures_.try_emplace(r.run_name.function_name, c->second.value);
        if (!fresh) it->second = std::max(it->second, static_cast<double>(c->second.value));
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Ratios are ours over the peer's figure: below 1 is faster for times, slower for rates.
  void print_ratios() const {
    if (!heading_.empty()) std::printf("\n%s\n", heading_.c_str());
    for (const auto& [suffix, label] : peers_) {
      for (const auto& [name, peer] : figures_) {
        if (name.size() <= suffix.size() || !name.ends_with(suffix) || peer <= 0) continue;
        const auto ours = figures_.find(std::string_view(name).substr(0, name.size() - suffix.size()));
        if (ours == figures_.end()) continue;
        if (counter_.empty()) {
          std::printf("%-36s %.2fx %s\n", ours->first.c_str(), ours->second / peer, label.c_str());
        } else {
          std::printf("%-36s %12.0f vs %12.0f %s  ratio %.3f\n", ours->first.c_str(), ours->second, peer,
                      label.c_str(), ours->second / peer);
        }
      }
    }
  }

 private:
  std::vector<Peer> peers_;
  std::string counter_;
  std::string heading_;
  Figures figures_;
};

// Runs the registered benchmarks through `reporter`, then prints its ratios.
inline int run_with(int argc, char** argv, SuffixPeerReporter& reporter) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench_common
