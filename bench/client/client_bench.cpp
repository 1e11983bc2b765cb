// Stanzas per second on loopback through the stand-in, which answers every presence probe with a presence
// stanza: the whole client (send_node, the Noise socket's sender task, the run loop's intake, the router,
// the presence handler and the event bus) against the raw connection alone (the same transport, Noise
// socket, stanza encoder and decoder, with a bare read loop), in the same run. Both sides send a burst,
// then wait for every answer. The ratio of their wall-clock times is the client's overhead.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string>

#include "../common/ratio_reporter.h"
#include "../common/stand_in_client.h"
#include "message_schema/client_payload.schema.h"
#include "orvalis/client/client.h"
#include "orvalis/client/client_builder.h"
#include "orvalis/client/run_loop.h"
#include "orvalis/connection/chat_connection.h"
#include "orvalis/core/client_event.h"
#include "orvalis/core/event_bus.h"
#include "orvalis/http/http_client.h"
#include "orvalis/persistence/device_command.h"
#include "orvalis/persistence/persistence_manager.h"
#include "orvalis/routing/ack_queue.h"
#include "orvalis/sqlite_storage/sqlite_store.h"
#include "velmora_test/chat_server/chat_server.h"
#include "velmora_test/transport_dial.h"
#include "zadazi/binary/decoder.h"
#include "zadazi/binary/encoder.h"
#include "zadazi/binary/stream.h"
#include "zadazi/runtime/asio_runtime.h"

namespace {

using namespace std::chrono_literals;
namespace cs = velmora_test::chat_server;
namespace oc = orvalis::client;
using zadazi::binary::Node;
using zadazi::binary::NodeBuilder;
using zadazi::runtime::Task;

constexpr int kBurst = 200;
constexpr std::string_view kPeer = "15550001111@s.whatsapp.net";

std::uint64_t unix_seconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

Node probe() { return NodeBuilder("presence").attrs({{"type", "subscribe"}, {"to", std::string(kPeer)}}).build(); }

// The stand-in's answer to every probe.
std::unique_ptr<cs::ChatServer> start_server() {
  auto s = cs::ChatServer::start({});
  if (!s) {
    std::fprintf(stderr, "stand-in: %s\n", s.error().c_str());
    std::exit(1);
  }
  auto server = std::move(*s);
  server->add_handler(cs::match("presence", {{"type", "subscribe"}}), [](cs::Exchange& ex, const cs::Node&) {
    (void)ex.send(cs::Node("presence", {{"from", cs::Address{"15550001111", "s.whatsapp.net"}}, {"type", "available"}}));
    return cs::Handled::Consumed;
  });
  return server;
}

// Counts arrivals and lets the benchmark thread wait for a total.
class Arrivals {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
    cv_.notify_all();
  }
  bool wait_for(std::uint64_t total) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 30s, [&] { return count_ >= total; });
  }
  [[nodiscard]] std::uint64_t count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t count_ = 0;
};

class PresenceCounter final : public oc::EventHandler {
 public:
  explicit PresenceCounter(Arrivals& arrivals) : arrivals_(arrivals) {}
  void handle_event(const std::shared_ptr<const oc::ClientEvent>& e) override {
    if (e->type == oc::EventType::Presence) arrivals_.add();
  }

 private:
  Arrivals& arrivals_;
};

void BM_ClientRoundTrip(benchmark::State& state) {
  auto rt = *zadazi::runtime::AsioRuntime::start({.worker_threads = 2, .blocking_threads = 2});
  auto server = start_server();
  const auto dir = std::filesystem::temp_directory_path() / ("velmora-client-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  Arrivals arrivals;
  {
    auto pm = bench_common::open_account(rt, dir / "session.db");
    auto built = pm ? bench_common::build_stand_in_client(rt, *pm, *server) : std::unexpected(pm.error());
    if (!built) {
      state.SkipWithError(built.error().c_str());
      return;
    }
    auto client = *built;
    auto subscription = client->event_bus_ptr()->subscribe_handle(oc::EventMask::of({oc::EventType::Presence}),
                                                                  std::make_shared<PresenceCounter>(arrivals));
    auto running = std::async(std::launch::async, [&] { return rt->block_on(client->run()); });
    // Logged in once a first probe comes back.
    for (int i = 0; i < 400 && arrivals.count() == 0; ++i) {
      (void)rt->block_on(client->send_node(probe()));
      std::this_thread::sleep_for(25ms);
    }
    if (arrivals.count() == 0) state.SkipWithError("the client did not log in");
    const Node stanza = probe();
    std::uint64_t expected = arrivals.count();
    for (auto _ : state) {
      auto sent = rt->block_on([](std::shared_ptr<oc::Client> c, const Node& n) -> Task<bool> {
        for (int i = 0; i < kBurst; ++i)
          if (!co_await c->send_node(n)) co_return false;
        co_return true;
      }(client, stanza));
      expected += kBurst;
      if (!sent || !*sent || !arrivals.wait_for(expected)) {
        state.SkipWithError("a burst did not come back");
        break;
      }
    }
    state.SetItemsProcessed(state.iterations() * kBurst);
    (void)rt->block_on(client->disconnect());
    (void)running.get();
  }
  rt->shutdown();
  server->stop();
  std::filesystem::remove_all(dir);
}

// The raw connection: handshake, then the socket and a read loop that decrypts, unpacks and decodes.
Task<void> raw_reader(oc::ChatConnection& conn, Arrivals& arrivals) {
  auto& frames = conn.handshake.frames;
  for (;;) {
    if (auto frame = zadazi::noise::read_noise_frame(frames)) {
      auto plain = conn.handshake.socket->decrypt_frame(std::move(*frame));
      if (!plain) break;
      auto body = zadazi::binary::unpack_frame(*plain);
      if (!body) continue;
      auto node = zadazi::binary::unmarshal_node(body->span());
      if (node && node->tag.view() == "presence") arrivals.add();
      continue;
    }
    auto ev = co_await conn.events->next();
    if (!ev || std::holds_alternative<orvalis::transport::Disconnected>(*ev)) break;
    if (auto* d = std::get_if<orvalis::transport::DataReceived>(&*ev)) frames.append(std::move(d->data));
  }
}

std::vector<std::uint8_t> login_payload() {
  message_schema::ClientPayload p;
  p.username = 15551230000;
  p.device = 7;
  p.counter = 0;
  auto& v = p.user_agent.emplace().app_version.emplace();
  v.primary = oc::kBuiltInClientVersion.primary;
  v.secondary = oc::kBuiltInClientVersion.secondary;
  v.tertiary = oc::kBuiltInClientVersion.tertiary;
  return p.encode_to_vec();
}

void BM_RawSocketRoundTrip(benchmark::State& state) {
  auto rt = *zadazi::runtime::AsioRuntime::start({.worker_threads = 2, .blocking_threads = 2});
  auto server = start_server();
  {
    zadazi::noise::CertTrust trust(unix_seconds());
    trust.root_key = server->root_public_key();
    trust.root_serial = server->root_serial();
    auto factory = velmora_test::transport_factory(server->url());
    std::atomic<std::uint32_t> failures{0};
    oc::ChatConnectRequest request{
        oc::HandshakeDevice{zadazi::noise::KeyPair::generate(), true, false, std::nullopt, std::nullopt},
        login_payload(), trust, false, {}, {}};
    auto opened = rt->block_on(oc::open_chat_connection(rt, *factory, std::move(request), failures));
    if (!opened || !*opened) {
      state.SkipWithError("the raw connection did not open");
      return;
    }
    oc::ChatConnection conn = std::move(**opened);
    Arrivals arrivals;
    auto reading = std::async(std::launch::async, [&] { return rt->block_on(raw_reader(conn, arrivals)); });
    const Node stanza = probe();
    std::uint64_t expected = 0;
    for (auto _ : state) {
      auto sent = rt->block_on([](zadazi::socket::NoiseSocket& socket, const Node& n) -> Task<bool> {
        for (int i = 0; i < kBurst; ++i) {
          auto frame = zadazi::binary::marshal_node_bytes(n);
          if (!frame) co_return false;
          auto queued = co_await socket.send_frame(std::move(*frame));
          if (!queued) co_return false;
          if (!co_await zadazi::socket::NoiseSocket::await_send_result(std::move(*queued))) co_return false;
        }
        co_return true;
      }(*conn.handshake.socket, stanza));
      expected += kBurst;
      if (!sent || !*sent || !arrivals.wait_for(expected)) {
        state.SkipWithError("a burst did not come back");
        break;
      }
    }
    state.SetItemsProcessed(state.iterations() * kBurst);
    (void)rt->block_on(conn.transport->disconnect());
    (void)reading.get();
  }
  rt->shutdown();
  server->stop();
}

BENCHMARK(BM_ClientRoundTrip)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_RawSocketRoundTrip)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void print_ratio(const bench_ratios::RatioReporter& reporter) {
  const double client = reporter.time_of("BM_ClientRoundTrip"), raw = reporter.time_of("BM_RawSocketRoundTrip");
  if (client == 0 || raw == 0) return;
  // Reported in milliseconds per burst.
  std::printf("\nratio (client / raw socket, wall clock; above 1.00 is the client's overhead): %.2f\n", client / raw);
  std::printf("  client     %.0f stanzas per second\n", kBurst * 1e3 / client);
  std::printf("  raw socket %.0f stanzas per second\n", kBurst * 1e3 / raw);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Wall-clock times: the work runs on the runtime's and the stand-in's threads, not the benchmark's.
  bench_ratios::RatioReporter reporter({}, true);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_ratio(reporter);
  benchmark::Shutdown();
  return 0;
}
