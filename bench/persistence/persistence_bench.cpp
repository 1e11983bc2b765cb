// The device record and the message-secret buffer against writing through to the store on every change, on
// the same keyed SQLite file kind in the same run: device changes made durable per second (the manager's
// background saver coalescing them, against one save per change), and message secrets stored per second
// (the write-behind buffer, against one put per secret). Each `X` is printed against its peer `X_Raw`.
#include <benchmark/benchmark.h>
#include <orvalis/persistence/msg_secret_buffer.h>
#include <orvalis/persistence/persistence_manager.h>
#include <orvalis/sqlite_storage/sqlite_store.h>
#include <unistd.h>
#include <zadazi/runtime/asio_runtime.h>

#include <boost/asio/awaitable.hpp>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "../common/figures.h"

namespace {

namespace fs = std::filesystem;
using namespace orvalis;  // NOLINT
using zadazi::runtime::Task;

constexpr int kRun = 2000;
constexpr std::array<std::uint8_t, 32> kKey = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3,
                                               2, 3, 8, 4, 6, 2, 6, 4, 3, 3, 8, 3, 2, 7, 9, 5};

fs::path folder() {
  static const fs::path dir = [] {
    auto d = fs::temp_directory_path() / ("velmora-persistence-bench-" + std::to_string(::getpid()));
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

std::shared_ptr<zadazi::runtime::AsioRuntime> runtime() {
  static auto rt = zadazi::runtime::AsioRuntime::start({.worker_threads = 2, .blocking_threads = 2}).value();
  return rt;
}

std::shared_ptr<sqlite_storage::SqliteStore> open_store(const std::string& name) {
  sqlite_storage::SqliteStoreConfig config;
  config.key.emplace(std::span<const std::uint8_t, 32>(kKey));
  auto opened =
      runtime()->block_on(sqlite_storage::SqliteStore::open(runtime(), (folder() / name).string(), std::move(config)));
  if (!opened || !*opened) std::abort();
  return **opened;
}

std::shared_ptr<persistence::PersistenceManager> open_manager(const std::shared_ptr<sqlite_storage::SqliteStore>& s) {
  auto opened = runtime()->block_on(persistence::PersistenceManager::open(s, *runtime()));
  if (!opened || !*opened) std::abort();
  return **opened;
}

// Peer: every change written through at once.
void BM_DeviceChanges_Raw(benchmark::State& state) {
  auto store = open_store("device-raw.db");
  auto pm = open_manager(store);
  persistence::DeviceRecord device = *pm->device_snapshot();
  std::uint32_t n = 0;
  for (auto _ : state) {
    auto ok = runtime()->block_on([](auto store, persistence::DeviceRecord& d, std::uint32_t& n) -> Task<bool> {
      for (int i = 0; i < kRun; ++i, ++n) {
        persistence::apply_command(d, persistence::cmd::SetPreKeyWatermarks{n, n}, 0);
        if (!co_await store->save_device_data(d.row)) co_return false;
      }
      co_return true;
    }(store, device, n));
    if (!ok || !*ok) state.SkipWithError("save failed");
  }
  state.SetItemsProcessed(state.iterations() * kRun);
}

// Ours: changes go to the manager; the background saver writes them, and a last flush makes them durable.
void BM_DeviceChanges(benchmark::State& state) {
  auto store = open_store("device.db");
  auto pm = open_manager(store);
  pm->start_background_saver(std::chrono::seconds(1));
  std::uint32_t n = 0;
  for (auto _ : state) {
    auto ok = runtime()->block_on([](auto pm, std::uint32_t& n) -> Task<bool> {
      for (int i = 0; i < kRun; ++i, ++n) {
        persistence::DeviceCommand c = persistence::cmd::SetPreKeyWatermarks{n, n};
        co_await pm->process_device_command(std::move(c));
      }
      const auto flushed = co_await pm->flush();
      co_return flushed.has_value();
    }(pm, n));
    if (!ok || !*ok) state.SkipWithError("flush failed");
  }
  state.SetItemsProcessed(state.iterations() * kRun);
}

store::MsgSecretEntry secret_entry(int i) {
  store::MsgSecretEntry e;
  e.chat = store::share_text("120363000000000000@g.us");
  e.sender = store::share_text("4915100000000@s.whatsapp.net");
  e.msg_id = store::share_text("3EB0" + std::to_string(i));
  std::array<std::uint8_t, 32> s{};
  s.fill(static_cast<std::uint8_t>(i));
  e.secret = store::MessageSecret(s);
  e.message_ts = 1'700'000'000 + i;
  return e;
}

// Peer: one put per learned secret.
void BM_MsgSecrets_Raw(benchmark::State& state) {
  auto store = open_store("secrets-raw.db");
  int n = 0;
  for (auto _ : state) {
    auto ok = runtime()->block_on([](auto store, int& n) -> Task<bool> {
      for (int i = 0; i < kRun; ++i, ++n) {
        const auto e = secret_entry(n);
        if (!co_await store->put_msg_secrets(std::span<const store::MsgSecretEntry>(&e, 1))) co_return false;
      }
      co_return true;
    }(store, n));
    if (!ok || !*ok) state.SkipWithError("put failed");
  }
  state.SetItemsProcessed(state.iterations() * kRun);
}

// Ours: each secret buffered as it is learned; the flusher writes batches; the run ends with all of them stored.
void BM_MsgSecrets(benchmark::State& state) {
  auto store = open_store("secrets.db");
  auto buffer = persistence::MsgSecretBuffer::create(store, *runtime());
  int n = 0;
  for (auto _ : state) {
    auto ok = runtime()->block_on([](auto buffer, int& n) -> Task<bool> {
      for (int i = 0; i < kRun; ++i, ++n) {
        std::vector<store::MsgSecretEntry> one;
        one.push_back(secret_entry(n));
        co_await buffer->buffer_all(std::move(one));
      }
      for (;;) {
        const auto report = co_await buffer->flush();
        if (!report.ok) co_return false;
        if (buffer->size() == 0) co_return true;
      }
    }(buffer, n));
    if (!ok || !*ok) state.SkipWithError("flush failed");
  }
  state.SetItemsProcessed(state.iterations() * kRun);
}

BENCHMARK(BM_DeviceChanges_Raw)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_DeviceChanges)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_MsgSecrets_Raw)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_MsgSecrets)->UseRealTime()->MinTime(1.0);


}  // namespace

int main(int argc, char** argv) {
  using Peer = bench_common::SuffixPeerReporter::Peer;
  bench_common::SuffixPeerReporter reporter(
      std::vector<Peer>{{"_Raw", "/s"}}, "items_per_second",
      "changes made durable per second, ours against writing through in the same run:");
  const int status = bench_common::run_with(argc, argv, reporter);
  runtime()->shutdown();
  std::error_code ec;
  fs::remove_all(folder(), ec);
  return status;
}
