// Lock/unlock and channel send/receive rates of the async kit next to std::mutex and Asio's own channels,
// uncontended (one thread) and contended (two threads). Ratios are printed at the end.
#include <benchmark/benchmark.h>
#include <zadazi/runtime/asio_runtime.h>
#include <zadazi/runtime/channel.h>
#include <zadazi/runtime/semaphore.h>
#include <zadazi/runtime/test_runtime.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "../common/figures.h"

namespace asio = boost::asio;
using zadazi::runtime::AsioRuntime;
using zadazi::runtime::AsyncMutex;
using zadazi::runtime::Task;
using zadazi::runtime::TestRuntime;

namespace {

// Records operations per second; the last run of a benchmark is the measured one.
void record(benchmark::State& state, const std::string& name, double ops, double seconds) {
  state.counters["ops_per_s"] = benchmark::Counter(ops / seconds);
  bench_common::rates()[name] = ops / seconds;
}

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

constexpr int kBatch = 10000;

// ---- mutex, one thread ----

void BM_StdMutexUncontended(benchmark::State& state) {
  std::mutex m;
  double ops = 0;
  const auto t0 = Clock::now();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      m.lock();
      benchmark::DoNotOptimize(&m);
      m.unlock();
    }
    ops += kBatch;
  }
  record(state, "std_mutex_uncontended", ops, since(t0));
}
BENCHMARK(BM_StdMutexUncontended);

Task<void> async_lock_loop(benchmark::State& state, AsyncMutex& m, double& ops) {
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      auto g = co_await m.lock();
      benchmark::DoNotOptimize(&g);
    }
    ops += kBatch;
  }
}

void BM_AsyncMutexUncontended(benchmark::State& state) {
  TestRuntime rt;
  AsyncMutex m;
  double ops = 0;
  const auto t0 = Clock::now();
  rt.run(async_lock_loop(state, m, ops));
  record(state, "async_mutex_uncontended", ops, since(t0));
}
BENCHMARK(BM_AsyncMutexUncontended);

// ---- mutex, two threads ----

void BM_StdMutexContended(benchmark::State& state) {
  std::mutex m;
  long shared = 0;
  double ops = 0;
  const auto t0 = Clock::now();
  for (auto _ : state) {
    auto work = [&] {
      for (int i = 0; i < kBatch; ++i) {
        std::lock_guard g(m);
        ++shared;
      }
    };
    std::thread other(work);
    work();
    other.join();
    ops += 2.0 * kBatch;
  }
  benchmark::DoNotOptimize(shared);
  record(state, "std_mutex_contended", ops, since(t0));
}
BENCHMARK(BM_StdMutexContended)->UseRealTime();

Task<void> contend(AsyncMutex& m, long& shared, int n) {
  for (int i = 0; i < n; ++i) {
    auto g = co_await m.lock();
    ++shared;
  }
}

Task<void> contend_pair(AsioRuntime& rt, AsyncMutex& m, long& shared) {
  // Two tasks on the two worker threads; the caller waits for both through a one-slot channel.
  auto [tx, rx] = zadazi::runtime::make_channel<int>(2);
  auto task = [](AsyncMutex& mu, long& s, zadazi::runtime::Sender<int> done) -> Task<void> {
    co_await contend(mu, s, kBatch);
    (void)co_await done.send(1);
  };
  rt.spawn_detached(task(m, shared, tx));
  rt.spawn_detached(task(m, shared, tx));
  tx = zadazi::runtime::Sender<int>();
  while (co_await rx.receive()) {
  }
}

void BM_AsyncMutexContended(benchmark::State& state) {
  auto rt = AsioRuntime::start();
  AsyncMutex m;
  long shared = 0;
  double ops = 0;
  const auto t0 = Clock::now();
  for (auto _ : state) {
    (*rt)->block_on(contend_pair(**rt, m, shared));
    ops += 2.0 * kBatch;
  }
  record(state, "async_mutex_contended", ops, since(t0));
}
BENCHMARK(BM_AsyncMutexContended)->UseRealTime();

// ---- channel, one thread: send a batch of 64, receive it ----

constexpr int kChunk = 64;

Task<void> our_channel_loop(benchmark::State& state, double& ops) {
  auto [tx, rx] = zadazi::runtime::make_channel<int>(kChunk);
  for (auto _ : state) {
    for (int r = 0; r < kBatch / kChunk; ++r) {
      for (int i = 0; i < kChunk; ++i) (void)co_await tx.send(i);
      for (int i = 0; i < kChunk; ++i) benchmark::DoNotOptimize(co_await rx.receive());
    }
    ops += (kBatch / kChunk) * kChunk;
  }
}

void BM_ChannelUncontended(benchmark::State& state) {
  TestRuntime rt;
  double ops = 0;
  const auto t0 = Clock::now();
  rt.run(our_channel_loop(state, ops));
  record(state, "channel_uncontended", ops, since(t0));
}
BENCHMARK(BM_ChannelUncontended);

using AsioChannel = asio::experimental::channel<void(boost::system::error_code, int)>;

asio::awaitable<void> asio_channel_loop(benchmark::State& state, double& ops) {
  AsioChannel ch(co_await asio::this_coro::executor, kChunk);
  const boost::system::error_code no_error;  // named: no temporaries inside co_await (g++ 12)
  for (auto _ : state) {
    for (int r = 0; r < kBatch / kChunk; ++r) {
      for (int i = 0; i < kChunk; ++i) co_await ch.async_send(no_error, i, asio::use_awaitable);
      for (int i = 0; i < kChunk; ++i) benchmark::DoNotOptimize(co_await ch.async_receive(asio::use_awaitable));
    }
    ops += (kBatch / kChunk) * kChunk;
  }
}

void BM_AsioChannelUncontended(benchmark::State& state) {
  asio::io_context io(1);
  double ops = 0;
  const auto t0 = Clock::now();
  asio::co_spawn(io, asio_channel_loop(state, ops), asio::detached);
  io.run();
  record(state, "asio_channel_uncontended", ops, since(t0));
}
BENCHMARK(BM_AsioChannelUncontended);

// ---- channel, two threads: a producer and a consumer on different worker threads ----

Task<void> our_producer(zadazi::runtime::Sender<int> tx, int n) {
  for (int i = 0; i < n; ++i) (void)co_await tx.send(i);
}

Task<void> our_consumer(zadazi::runtime::Receiver<int>& rx) {
  while (auto v = co_await rx.receive()) benchmark::DoNotOptimize(*v);
}

void BM_ChannelContended(benchmark::State& state) {
  auto rt = AsioRuntime::start();
  double ops = 0;
  const auto t0 = Clock::now();
  for (auto _ : state) {
    auto [tx, rx] = zadazi::runtime::make_channel<int>(kChunk);
    (*rt)->spawn_detached(our_producer(std::move(tx), kBatch));
    (*rt)->block_on(our_consumer(rx));
    ops += kBatch;
  }
  record(state, "channel_contended", ops, since(t0));
}
BENCHMARK(BM_ChannelContended)->UseRealTime();

using AsioConcurrentChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, int)>;

asio::awaitable<void> asio_producer(AsioConcurrentChannel& ch, int n) {
  const boost::system::error_code no_error;  // named: no temporaries inside co_await (g++ 12)
  for (int i = 0; i < n; ++i) co_await ch.async_send(no_error, i, asio::use_awaitable);
  // In-band end marker: close() would drop what is still buffered.
  co_await ch.async_send(no_error, -1, asio::use_awaitable);
}

asio::awaitable<void> asio_consumer(AsioConcurrentChannel& ch) {
  for (;;) {
    const int v = co_await ch.async_receive(asio::use_awaitable);
    if (v < 0) co_return;
    benchmark::DoNotOptimize(v);
  }
}

void BM_AsioChannelContended(benchmark::State& state) {
  asio::io_context io(2);
  auto work = asio::make_work_guard(io);
  std::thread a([&] { io.run(); });
  std::thread b([&] { io.run(); });
  double ops = 0;
  const auto t0 = Clock::now();
  for (auto _ : state) {
    AsioConcurrentChannel ch(io, kChunk);
    std::promise<void> done;
    asio::co_spawn(asio::make_strand(io), asio_producer(ch, kBatch), asio::detached);
    asio::co_spawn(asio::make_strand(io), asio_consumer(ch), [&](std::exception_ptr) { done.set_value(); });
    done.get_future().wait();
    ops += kBatch;
  }
  record(state, "asio_channel_contended", ops, since(t0));
  work.reset();
  a.join();
  b.join();
}
BENCHMARK(BM_AsioChannelContended)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\nasync kit vs reference (ours / theirs):\n");
  bench_common::print_ratio(bench_common::rates(), "mutex uncontended", "async_mutex_uncontended", "std_mutex_uncontended", "ops/s");
  bench_common::print_ratio(bench_common::rates(), "mutex contended (2 threads)", "async_mutex_contended", "std_mutex_contended", "ops/s");
  bench_common::print_ratio(bench_common::rates(), "channel uncontended", "channel_uncontended", "asio_channel_uncontended", "ops/s");
  bench_common::print_ratio(bench_common::rates(), "channel contended (2 thr.)", "channel_contended", "asio_channel_contended", "ops/s");
  return 0;
}
