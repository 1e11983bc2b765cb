// Sessions for 120 devices (40 users with a primary and two companions): the client's establishment over
// loopback through the stand-in's pre-key exchanges (three bundle requests, the companions vouched for by
// their primaries, a session per bundle under the address locks, the durable flush into a real store file)
// against the bare Signal engine turning the same 120 bundles into sessions over in-memory stores, in the
// same run. The ratio of their wall-clock times is what establishment costs beyond the key agreement.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>

#include "../common/ratio_reporter.h"
#include "memory_stores.h"
#include "orvalis/client/client.h"
#include "orvalis/client/client_builder.h"
#include "orvalis/client/e2e_sessions.h"
#include "orvalis/client/run_loop.h"
#include "orvalis/core/client_event.h"
#include "orvalis/core/event_bus.h"
#include "orvalis/http/http_client.h"
#include "orvalis/message/address_locks.h"
#include "orvalis/persistence/device_command.h"
#include "orvalis/persistence/persistence_manager.h"
#include "orvalis/sqlite_storage/sqlite_store.h"
#include "velmora_test/chat_server/chat_server.h"
#include "velmora_test/chat_server/prekey_service.h"
#include "velmora_test/transport_dial.h"
#include "zadazi/libsignal/curve/keys.h"
#include "zadazi/runtime/asio_runtime.h"

namespace {

using namespace std::chrono_literals;
namespace cs = velmora_test::chat_server;
namespace oc = orvalis::client;
namespace lp = zadazi::libsignal::protocol;
using zadazi::binary::Jid;
using zadazi::binary::JidServer;
using zadazi::runtime::Task;

constexpr int kUsers = 40;
const std::vector<std::uint16_t> kCompanions{1, 2};

class NoHttp final : public orvalis::http::HttpClient {
 public:
  Task<std::expected<orvalis::http::HttpResponse, orvalis::http::HttpError>> execute(
      orvalis::http::HttpRequest) override {
    co_return std::unexpected(orvalis::http::HttpError{"no version fetch in the benchmark"});
  }
};

class ConnectedSignal final : public oc::EventHandler {
 public:
  void handle_event(const std::shared_ptr<const oc::ClientEvent>& e) override {
    if (e->type == oc::EventType::Connected && !fired_.exchange(true)) connected.set_value();
  }
  std::promise<void> connected;

 private:
  std::atomic<bool> fired_{false};
};

// The 120 devices of one round: fresh users on the stand-in, so that none has a session yet.
std::vector<Jid> add_round(cs::PreKeyService& prekeys, int round) {
  std::vector<Jid> devices;
  for (int u = 0; u < kUsers; ++u) {
    const std::string user = std::to_string(15560000000LL + round * kUsers + u);
    prekeys.add_account(user, kCompanions);
    devices.emplace_back(user, JidServer::Pn, 0, 0);
    for (auto d : kCompanions) devices.emplace_back(user, JidServer::Pn, 0, d);
  }
  return devices;
}

// The first round's devices, whose bundles the bare engine processes too.
std::vector<std::pair<Jid, cs::PreKeyService::Device>> g_first_round;

void BM_ClientEstablishSessions(benchmark::State& state) {
  auto rt = *zadazi::runtime::AsioRuntime::start({.worker_threads = 2, .blocking_threads = 2});
  auto prekeys = std::make_shared<cs::PreKeyService>();
  auto started = cs::ChatServer::start({});
  if (!started) {
    state.SkipWithError("the stand-in did not start");
    return;
  }
  auto server = std::move(*started);
  prekeys->install(*server);
  const auto dir = std::filesystem::temp_directory_path() / ("velmora-sessions-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    orvalis::sqlite_storage::SqliteStoreConfig config;
    std::array<std::uint8_t, 32> key{};
    key.fill(7);
    config.key.emplace(std::span<const std::uint8_t, 32>(key));
    auto store = rt->block_on(orvalis::sqlite_storage::SqliteStore::open(rt, (dir / "session.db").string(), config));
    auto pm =
        store && *store ? rt->block_on(orvalis::persistence::PersistenceManager::open(**store, *rt, {})) : std::nullopt;
    if (!pm || !*pm) {
      state.SkipWithError("the store did not open");
      return;
    }
    auto manager = **pm;
    (void)rt->block_on(
        manager->process_device_command(orvalis::persistence::cmd::SetPn{Jid("15551230000", JidServer::Pn, 0, 7)}));
    oc::ClientOptions options;
    options.override_version = oc::kBuiltInClientVersion;
    options.trust_root = oc::TrustRoot{server->root_public_key(), server->root_serial()};
    oc::ClientBuilder builder;
    builder.runtime(rt)
        .persistence_manager(manager)
        .protocol_store(**store)
        .transport_factory(velmora_test::transport_factory(server->url()))
        .http_client(std::make_shared<NoHttp>())
        .options(std::move(options));
    auto built = builder.build();
    if (!built) {
      state.SkipWithError("the client did not build");
      return;
    }
    auto client = *built;
    auto signal = std::make_shared<ConnectedSignal>();
    auto connected = signal->connected.get_future();
    auto subscription =
        client->event_bus_ptr()->subscribe_handle(oc::EventMask::of({oc::EventType::Connected}), signal);
    auto running = std::async(std::launch::async, [&] { return rt->block_on(client->run()); });
    auto connection = server->wait_connection(0, 10s);
    if (connected.wait_for(10s) != std::future_status::ready || !connection) {
      state.SkipWithError("the client did not log in");
    } else {
      // The backlog is over at once: establishment does not wait for it.
      (void)connection->send(cs::Node("ib", {}, cs::Node::Children{cs::Node("offline", {{"count", "0"}})}));
    }
    int round = 0;
    for (auto _ : state) {
      state.PauseTiming();
      auto devices = add_round(*prekeys, round);
      if (round == 0)
        for (const Jid& d : devices)
          g_first_round.emplace_back(d, *prekeys->device(std::string(d.user.view()), d.device));
      ++round;
      state.ResumeTiming();
      auto ensured = rt->block_on(oc::ensure_e2e_sessions(*client, devices));
      state.PauseTiming();
      // Every device must hold its session now: a bundle refused on the way would make the run look fast.
      const auto& counters = oc::session_counters(*client);
      auto held = rt->block_on(oc::has_session(*client, devices.back()));
      const bool all_built = counters.establish_failures.load() == 0 && counters.prekeys_missing.load() == 0 &&
                             counters.prekey_rejections.load() == 0 && held && *held && **held;
      state.ResumeTiming();
      if (!ensured || !*ensured || !all_built) {
        state.SkipWithError("establishment failed");
        break;
      }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kUsers * (1 + kCompanions.size())));
    (void)rt->block_on(client->disconnect());
    (void)running.get();
  }
  rt->shutdown();
  server->stop();
  std::filesystem::remove_all(dir);
}

lp::PreKeyBundle engine_bundle(const cs::PreKeyService::Device& d) {
  lp::PreKeyBundle b;
  b.registration_id = d.registration_id;
  b.device_id = d.id;
  b.pre_key = std::pair(d.one_time_id, d.one_time.public_key);
  b.signed_pre_key_id = d.signed_id;
  b.signed_pre_key = d.signed_pre_key.public_key;
  b.signed_pre_key_signature.assign(d.signature.begin(), d.signature.end());
  b.identity_key = d.identity.public_key;
  return b;
}

void BM_EngineProcessBundles(benchmark::State& state) {
  if (g_first_round.empty()) {
    state.SkipWithError("the client's run made no bundles");
    return;
  }
  std::vector<std::pair<zadazi::libsignal::core::ProtocolAddress, lp::PreKeyBundle>> bundles;
  for (const auto& [jid, device] : g_first_round)
    bundles.emplace_back(orvalis::message::signal_address_of(jid), engine_bundle(device));
  zadazi::libsignal::testing::SeededRandom rng(3);
  for (auto _ : state) {
    state.PauseTiming();
    auto sessions = std::make_unique<zadazi::libsignal::testing::MemorySessionStore>();
    auto identities = std::make_unique<zadazi::libsignal::testing::MemoryIdentityStore>(
        zadazi::libsignal::curve::KeyPair::generate(), 77);
    state.ResumeTiming();
    for (const auto& [address, bundle] : bundles) {
      auto made =
          zadazi::libsignal::testing::run_sync(lp::process_prekey_bundle(address, *sessions, *identities, bundle, rng));
      if (!made) {
        state.SkipWithError("the engine refused a bundle");
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(bundles.size()));
}

BENCHMARK(BM_ClientEstablishSessions)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_EngineProcessBundles)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Wall-clock times: the client's work runs on the runtime's and the stand-in's threads.
  bench_ratios::RatioReporter reporter({{"BM_ClientEstablishSessions", "BM_EngineProcessBundles"}}, true);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
