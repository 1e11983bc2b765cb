// Records per second written to a log file through the whole logger (filter, line format, the sink's
// lock, one unbuffered write per record to the file and to standard error) next to fwrite of the same
// formatted lines, buffered and flushed per line; and what a record the filter rejects costs next to
// formatting it. Ratios are printed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "platform/log/log.h"
#include "tandrel/log/logger.h"

namespace {

std::filesystem::path g_dir;
std::uint64_t g_renders = 0;
std::uint64_t g_rejected_renders = 0;

// An argument whose rendering shows up in the count.
struct Costly {};

}  // namespace

template <>
struct fmt::formatter<Costly> : fmt::formatter<std::string_view> {
  auto format(const Costly&, fmt::format_context& ctx) const {
    ++g_renders;
    return fmt::formatter<std::string_view>::format("a state that takes a while to describe", ctx);
  }
};

namespace {

void record_rate(benchmark::State& state) { state.SetItemsProcessed(std::int64_t(state.iterations())); }

constexpr const char* kTarget = "velmora::backend::worker";

void BM_Logger(benchmark::State& state) {
  std::uint64_t i = 0;
  for (auto _ : state) platform::log::info(kTarget, "filed message {} of chat {}", ++i, "15551234567@s.whatsapp.net");
  record_rate(state);
}

std::string line_for(std::uint64_t i) {
  const std::string message = fmt::format("filed message {} of chat {}", i, "15551234567@s.whatsapp.net");
  std::string line;
  tandrel::log::format_record({platform::log::Level::Info, kTarget, message, "", 0}, {}, line);
  return line;
}

void BM_FwriteBuffered(benchmark::State& state) {
  FILE* f = std::fopen((g_dir / "fwrite.log").c_str(), "w");
  std::uint64_t i = 0;
  for (auto _ : state) {
    const std::string line = line_for(++i);
    std::fwrite(line.data(), 1, line.size(), f);
  }
  std::fclose(f);
  record_rate(state);
}

void BM_FwriteFlushedPerLine(benchmark::State& state) {
  FILE* f = std::fopen((g_dir / "fwrite-flushed.log").c_str(), "w");
  std::uint64_t i = 0;
  for (auto _ : state) {
    const std::string line = line_for(++i);
    std::fwrite(line.data(), 1, line.size(), f);
    std::fflush(f);
  }
  std::fclose(f);
  record_rate(state);
}

void BM_RejectedRecord(benchmark::State& state) {
  const std::uint64_t before = g_renders;
  for (auto _ : state) platform::log::debug(kTarget, "state {}", Costly{});  // above the global maximum
  g_rejected_renders += g_renders - before;
  record_rate(state);
}

void BM_RejectedByDirective(benchmark::State& state) {
  const std::uint64_t before = g_renders;
  for (auto _ : state) platform::log::info("zadazi::noise", "state {}", Costly{});  // only warnings there
  g_rejected_renders += g_renders - before;
  record_rate(state);
}

void BM_FormattedToMemory(benchmark::State& state) {
  fmt::memory_buffer buf;
  for (auto _ : state) {
    buf.clear();
    fmt::format_to(std::back_inserter(buf), "state {}", Costly{});
    benchmark::DoNotOptimize(buf.data());
  }
  record_rate(state);
}

BENCHMARK(BM_Logger);
BENCHMARK(BM_FwriteBuffered);
BENCHMARK(BM_FwriteFlushedPerLine);
BENCHMARK(BM_RejectedRecord);
BENCHMARK(BM_RejectedByDirective);
BENCHMARK(BM_FormattedToMemory);

class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      std::string name = r.benchmark_name();
      const auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) names_[name] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double rate(const std::string& bench) const { return names_.at(bench); }

 private:
  std::map<std::string, double> names_;
};

}  // namespace


int main(int argc, char** argv) {
  char pattern[] = "/tmp/log-bench-XXXXXX";
  g_dir = ::mkdtemp(pattern);
  // Standard error would swamp the terminal; the logger still writes every record to it.
  const int saved = ::dup(STDERR_FILENO);
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, STDERR_FILENO);
  ::unsetenv(tandrel::log::kFilterVariable);
  tandrel::log::Config config = tandrel::log::Config::create("velmora", "bench");
  config.filters = "warn,velmora=info";
  config.log_file = g_dir / "velmora.log";
  if (!tandrel::log::install(std::move(config))) return 1;

  benchmark::Initialize(&argc, argv);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  ::dup2(saved, STDERR_FILENO);

  const double logger = reporter.rate("BM_Logger");
  const double buffered = reporter.rate("BM_FwriteBuffered");
  const double flushed = reporter.rate("BM_FwriteFlushedPerLine");
  const double rejected = reporter.rate("BM_RejectedRecord");
  const double formatted = reporter.rate("BM_FormattedToMemory");
  const double by_directive = reporter.rate("BM_RejectedByDirective");
  std::printf("\nlogger vs fwrite of the same lines (records/s, ours / theirs):\n");
  std::printf("  vs fwrite, buffered        %12.0f vs %12.0f  ratio %.3f\n", logger, buffered, logger / buffered);
  std::printf("  vs fwrite, flushed per line %11.0f vs %12.0f  ratio %.3f\n", logger, flushed, logger / flushed);
  std::printf("rejected record vs formatting its message (calls/s, ours / theirs):\n");
  std::printf("  above the global maximum   %12.0f vs %12.0f  ratio %.1f\n", rejected, formatted, rejected / formatted);
  std::printf("  by a directive             %12.0f vs %12.0f  ratio %.1f\n", by_directive, formatted,
              by_directive / formatted);
  std::printf("messages of rejected records rendered: %llu\n", static_cast<unsigned long long>(g_rejected_renders));
  std::filesystem::remove_all(g_dir);
  return 0;
}
