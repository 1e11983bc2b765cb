// Sessions for 120 devices (40 users with a primary and two companions) against the bare Signal engine
// turning the same 120 bundles into sessions over in-memory stores, in the same run: the client's sessions
// from bundles fetched beforehand (each under its address locks, with the authenticity check, into the
// Signal cache, then the durable flush into a real store file), and its whole establishment over loopback
// through the stand-in's pre-key exchanges (three bundle requests, the companions vouched for by their
// primaries). The ratios of their wall-clock times are what establishment costs beyond the key agreement.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>

#include "../common/ratio_reporter.h"
#include "../common/stand_in_client.h"
#include "memory_stores.h"
#include "orvalis/client/client.h"
#include "orvalis/client/client_builder.h"
#include "orvalis/client/client_signal_operations.h"
#include "orvalis/client/e2e_sessions.h"
#include "orvalis/client/prekeys_link.h"
#include "orvalis/client/run_loop.h"
#include "orvalis/client/session_establishment.h"
#include "orvalis/core/client_event.h"
#include "orvalis/core/event_bus.h"
#include "orvalis/http/http_client.h"
#include "orvalis/message/address_locks.h"
#include "orvalis/persistence/device_command.h"
#include "orvalis/persistence/persistence_manager.h"
#include "orvalis/persistence/signal_adapter.h"
#include "orvalis/sqlite_storage/sqlite_store.h"
#include "velmora_test/chat_server/chat_server.h"
#include "velmora_test/chat_server/prekey_service.h"
#include "velmora_test/transport_dial.h"
#include "zadazi/crypto/random.h"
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

// One logged-in client over a real store file against the stand-in, shared by the client benchmarks.
struct Rig {
  std::shared_ptr<zadazi::runtime::AsioRuntime> rt =
      *zadazi::runtime::AsioRuntime::start({.worker_threads = 2, .blocking_threads = 2});
  std::shared_ptr<cs::PreKeyService> prekeys = std::make_shared<cs::PreKeyService>();
  std::unique_ptr<cs::ChatServer> server;
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("velmora-sessions-bench-" + std::to_string(::getpid()));
  std::shared_ptr<oc::Client> client;
  oc::SubscriptionHandle subscription;
  std::future<oc::RunExit> running;
  int round = 0;
  std::string failure;

  Rig() {
    auto started = cs::ChatServer::start({});
    if (!started) {
      failure = "the stand-in did not start";
      return;
    }
    server = std::move(*started);
    prekeys->install(*server);
    std::filesystem::create_directories(dir);
    auto opened = bench_common::open_account(rt, dir / "session.db");
    auto built = opened ? bench_common::build_stand_in_client(rt, *opened, *server, /*device_registry=*/true)
                        : std::unexpected(opened.error());
    if (!built) {
      failure = built.error();
      return;
    }
    client = *built;
    auto signal = std::make_shared<ConnectedSignal>();
    auto connected = signal->connected.get_future();
    subscription = client->event_bus_ptr()->subscribe_handle(oc::EventMask::of({oc::EventType::Connected}), signal);
    running = std::async(std::launch::async, [this] { return rt->block_on(client->run()).value(); });
    auto connection = server->wait_connection(0, 10s);
    if (connected.wait_for(10s) != std::future_status::ready || !connection) {
      failure = "the client did not log in";
      return;
    }
    // The backlog is over at once: establishment does not wait for it.
    (void)connection->send(cs::Node("ib", {}, cs::Node::Children{cs::Node("offline", {{"count", "0"}})}));
  }
  ~Rig() {
    if (client) {
      (void)rt->block_on(client->disconnect());
      if (running.valid()) (void)running.get();
    }
    rt->shutdown();
    if (server) server->stop();
    std::filesystem::remove_all(dir);
  }

  std::vector<Jid> next_round() {
    auto devices = add_round(*prekeys, round++);
    if (g_first_round.empty())
      for (const Jid& d : devices)
        g_first_round.emplace_back(d, *prekeys->device(std::string(d.user.view()), d.device));
    return devices;
  }
  // Every device holds its session: a bundle refused on the way would make the run look fast.
  bool all_built(const std::vector<Jid>& devices) {
    const auto& counters = oc::session_counters(*client);
    auto held = rt->block_on(oc::has_session(*client, devices.back()));
    return counters.establish_failures.load() == 0 && counters.prekeys_missing.load() == 0 &&
           counters.prekey_rejections.load() == 0 && held && *held && **held;
  }
};

Rig& rig() {
  static Rig shared;
  return shared;
}

constexpr std::int64_t kDevicesPerRound = kUsers * 3;

// The whole road: the three bundle requests, the sessions, the flushes.
void BM_ClientEstablishSessions(benchmark::State& state) {
  Rig& r = rig();
  if (!r.failure.empty()) {
    state.SkipWithError(r.failure.c_str());
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto devices = r.next_round();
    state.ResumeTiming();
    auto ensured = r.rt->block_on(oc::ensure_e2e_sessions(*r.client, devices));
    state.PauseTiming();
    const bool built = ensured && *ensured && r.all_built(devices);
    state.ResumeTiming();
    if (!built) {
      state.SkipWithError("establishment failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kDevicesPerRound);
}

// The bundles fetched beforehand: each becomes a session under its Signal locks, then one durable flush.
void BM_ClientSessionsFromBundles(benchmark::State& state) {
  Rig& r = rig();
  if (!r.failure.empty()) {
    state.SkipWithError(r.failure.c_str());
    return;
  }
  auto context = r.client->signal_operations().signal_context();
  orvalis::persistence::SignalAdapter adapter(context);
  zadazi::crypto::ThreadRandom random;
  for (auto _ : state) {
    state.PauseTiming();
    auto devices = r.next_round();
    std::vector<std::pair<Jid, zadazi::keys::PreKeyBundle>> bundles;
    for (std::size_t at = 0; at < devices.size(); at += oc::kPreKeyFetchBatch) {
      const auto end = std::min(devices.size(), at + oc::kPreKeyFetchBatch);
      auto fetched =
          r.rt->block_on(oc::fetch_prekeys(*r.client, std::vector<Jid>(devices.begin() + at, devices.begin() + end)));
      if (!fetched || !*fetched) break;
      for (auto i = at; i < end; ++i)
        if (auto it = (*fetched)->bundles.find(devices[i]); it != (*fetched)->bundles.end())
          bundles.emplace_back(devices[i], it->second);
    }
    state.ResumeTiming();
    using Bundles = std::vector<std::pair<Jid, zadazi::keys::PreKeyBundle>>;
    auto made = r.rt->block_on([](oc::Client& c, const Bundles& all, orvalis::persistence::SignalAdapter& a,
                                  zadazi::crypto::RandomSource& rng) -> Task<bool> {
      for (const auto& [device, bundle] : all)
        if (!co_await oc::build_session_from_bundle(c, device, bundle, a, rng)) co_return false;
      auto flushed = co_await oc::flush_signal_state(c);
      co_return flushed.has_value();
    }(*r.client, bundles, adapter, random));
    if (!made || !*made || bundles.size() != devices.size()) {
      state.SkipWithError("a bundle did not become a session");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kDevicesPerRound);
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
BENCHMARK(BM_ClientSessionsFromBundles)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_EngineProcessBundles)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Wall-clock times: the client's work runs on the runtime's and the stand-in's threads.
  bench_ratios::RatioReporter reporter({{"BM_ClientSessionsFromBundles", "BM_EngineProcessBundles"},
                                        {"BM_ClientEstablishSessions", "BM_EngineProcessBundles"}},
                                       true);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
