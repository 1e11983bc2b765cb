// The store caches against plain references in the same run: cached session checkout+commit through the
// asynchronous path with 1, 2 and 8 concurrent tasks on the two-thread runtime (against a map of records
// behind a std::mutex doing the same take-and-put), and the portable cache's read path (against
// std::unordered_map behind a std::mutex). Ratios are printed at the end.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "../common/figures.h"
#include "zadazi/runtime/asio_runtime.h"
#include "zadazi/runtime/test_runtime.h"
#include "zadazi/store/portable_cache.h"
#include "zadazi/store/signal_cache.h"

namespace {

using namespace zadazi;
using Clock = std::chrono::steady_clock;

void record(benchmark::State& state, const std::string& name, double ops, double seconds) {
  state.counters["ops_per_s"] = benchmark::Counter(ops / seconds);
  bench_common::rates()[name] = ops / seconds;
}
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

constexpr int kBatch = 2000;

// Nothing is ever read from it: every address is cached before the measurement.
class NoRows final : public store::SignalRowStore {
 public:
  runtime::Task<store::RowResult<std::optional<std::vector<std::uint8_t>>>> get_session(std::string_view) override {
    co_return std::nullopt;
  }
  runtime::Task<store::RowResult<void>> put_sessions_batch(std::span<const store::NamedRow>) override {
    co_return store::RowResult<void>();
  }
  runtime::Task<store::RowResult<void>> delete_sessions_batch(std::span<const store::SharedText>) override {
    co_return store::RowResult<void>();
  }
  runtime::Task<store::RowResult<std::optional<std::array<std::uint8_t, 32>>>> load_identity(
      std::string_view) override {
    co_return std::nullopt;
  }
  runtime::Task<store::RowResult<void>> put_identities_batch(std::span<const store::NamedIdentity>) override {
    co_return store::RowResult<void>();
  }
  runtime::Task<store::RowResult<void>> identity_write(std::string_view, const std::array<std::uint8_t, 32>&) override {
    co_return store::RowResult<void>();
  }
  runtime::Task<store::RowResult<void>> delete_identity(std::string_view) override {
    co_return store::RowResult<void>();
  }
  runtime::Task<store::RowResult<void>> delete_identities_batch(std::span<const store::SharedText>) override {
    co_return store::RowResult<void>();
  }
  runtime::Task<store::RowResult<bool>> has_sessions_or_identities_for_user(std::string_view) override {
    co_return false;
  }
};

std::shared_ptr<runtime::AsioRuntime> shared_runtime() {
  static auto rt = *runtime::AsioRuntime::start();
  return rt;
}

// Each task works on its own address, as the client's per-address locks arrange.
void BM_CacheCheckoutCommit(benchmark::State& state) {
  const int tasks = static_cast<int>(state.range(0));
  auto rt = shared_runtime();
  store::SignalCache cache(1000);
  NoRows rows;
  std::vector<keys::ProtocolAddress> addresses;
  for (int i = 0; i < tasks; ++i) {
    addresses.emplace_back(std::to_string(1000 + i) + "@lid", 0);
    (void)cache.try_store_session(addresses.back(), store::SessionRecord{});
  }
  double ops = 0;
  const auto t0 = Clock::now();
  for (auto _ : state) {
    std::atomic<int> left{tasks};
    auto worker = [&](int id) -> runtime::Task<void> {
      for (int i = 0; i < kBatch; ++i) {
        auto out = co_await cache.checkout_session_async(rows, addresses[id]);
        if (!out) continue;
        co_await rt->yield_now();  // the engine's work happens between the two
        auto r = cache.commit_checkout(addresses[id], std::move(*out->record), out->token, out->generation, true, 0, 0);
        benchmark::DoNotOptimize(r);
      }
      --left;
    };
    for (int i = 0; i < tasks; ++i) rt->spawn_detached(worker(i));
    while (left.load() != 0) std::this_thread::yield();
    ops += static_cast<double>(kBatch) * tasks;
  }
  record(state, "cache_checkout_" + std::to_string(tasks), ops, since(t0));
}
BENCHMARK(BM_CacheCheckoutCommit)->Arg(1)->Arg(2)->Arg(8)->UseRealTime();

// The peer: the same take-and-put of a record on a map behind a std::mutex, on the same runtime.
void BM_MutexMapCheckoutCommit(benchmark::State& state) {
  const int tasks = static_cast<int>(state.range(0));
  auto rt = shared_runtime();
  std::mutex m;
  std::unordered_map<std::string, std::vector<std::uint8_t>> map;
  std::vector<std::string> names;
  for (int i = 0; i < tasks; ++i) {
    names.push_back(std::to_string(1000 + i) + "@lid.0");
    map[names.back()] = std::vector<std::uint8_t>(400, 7);
  }
  double ops = 0;
  const auto t0 = Clock::now();
  for (auto _ : state) {
    std::atomic<int> left{tasks};
    auto worker = [&](int id) -> runtime::Task<void> {
      for (int i = 0; i < kBatch; ++i) {
        std::vector<std::uint8_t> taken;
        {
          std::lock_guard<std::mutex> lock(m);
          taken = std::move(map[names[id]]);
        }
        co_await rt->yield_now();  // the engine's work happens between the two
        std::lock_guard<std::mutex> lock(m);
        map[names[id]] = std::move(taken);
      }
      --left;
    };
    for (int i = 0; i < tasks; ++i) rt->spawn_detached(worker(i));
    while (left.load() != 0) std::this_thread::yield();
    ops += static_cast<double>(kBatch) * tasks;
  }
  record(state, "mutex_checkout_" + std::to_string(tasks), ops, since(t0));
}
BENCHMARK(BM_MutexMapCheckoutCommit)->Arg(1)->Arg(2)->Arg(8)->UseRealTime();

std::vector<std::string> keys_of(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("1555" + std::to_string(100000 + i) + "@s.whatsapp.net");
  return out;
}

void BM_PortableCacheGet(benchmark::State& state) {
  runtime::TestRuntime rt;
  store::PortableCacheSettings<std::shared_ptr<int>> settings;
  settings.max_capacity = 10000;
  store::PortableCache<std::string, std::shared_ptr<int>> cache(rt, settings);
  const auto keys = keys_of(1000);
  for (const auto& k : keys) (void)rt.run(cache.insert(k, std::make_shared<int>(1)));
  double ops = 0;
  auto loop = [&]() -> runtime::Task<void> {
    std::size_t i = 0;
    for (auto _ : state) {
      for (int n = 0; n < kBatch; ++n) benchmark::DoNotOptimize(co_await cache.get(keys[i++ % keys.size()]));
      ops += kBatch;
    }
  };
  const auto t0 = Clock::now();
  (void)rt.run(loop());
  record(state, "portable_get", ops, since(t0));
}
BENCHMARK(BM_PortableCacheGet);

void BM_MutexMapGet(benchmark::State& state) {
  std::mutex m;
  std::unordered_map<std::string, std::shared_ptr<int>> map;
  const auto keys = keys_of(1000);
  for (const auto& k : keys) map[k] = std::make_shared<int>(1);
  double ops = 0;
  std::size_t i = 0;
  const auto t0 = Clock::now();
  for (auto _ : state) {
    for (int n = 0; n < kBatch; ++n) {
      std::optional<std::shared_ptr<int>> out;
      {
        std::lock_guard<std::mutex> lock(m);
        auto it = map.find(keys[i++ % keys.size()]);
        if (it != map.end()) out = it->second;
      }
      benchmark::DoNotOptimize(out);
    }
    ops += kBatch;
  }
  record(state, "mutex_get", ops, since(t0));
}
BENCHMARK(BM_MutexMapGet);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\nstore caches vs reference (ours / theirs):\n");
  bench_common::print_ratio(bench_common::rates(), "checkout+commit, 1 task", "cache_checkout_1", "mutex_checkout_1", "ops/s");
  bench_common::print_ratio(bench_common::rates(), "checkout+commit, 2 tasks", "cache_checkout_2", "mutex_checkout_2", "ops/s");
  bench_common::print_ratio(bench_common::rates(), "checkout+commit, 8 tasks", "cache_checkout_8", "mutex_checkout_8", "ops/s");
  bench_common::print_ratio(bench_common::rates(), "portable get vs unordered_map+mutex", "portable_get", "mutex_get", "ops/s");
  shared_runtime()->shutdown();
  return 0;
}
