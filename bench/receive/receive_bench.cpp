// A burst of 10,000 direct messages from 100 senders, each a pre-key message encrypted by a peer with a real
// Signal session: the client receives them over loopback from the stand-in, decrypts, flushes the Signal
// state into a real store file, publishes each as a Message event and answers it with a delivery receipt;
// the peer is the bare engine decrypting the same ciphertexts over in-memory stores with the same keys. The
// ratio of their wall-clock times and the peak resident memory after the burst are printed.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>

#include "../common/ratio_reporter.h"
#include "../common/stand_in_client.h"
#include "memory_stores.h"
#include "orvalis/client/client.h"
#include "orvalis/client/client_builder.h"
#include "orvalis/client/run_loop.h"
#include "orvalis/core/client_event.h"
#include "orvalis/core/event_bus.h"
#include "orvalis/http/http_client.h"
#include "orvalis/persistence/device_command.h"
#include "orvalis/persistence/persistence_manager.h"
#include "orvalis/receive/receive_path.h"
#include "orvalis/sqlite_storage/sqlite_store.h"
#include "velmora_test/chat_server/chat_server.h"
#include "velmora_test/chat_server/signal_peer.h"
#include "velmora_test/transport_dial.h"
#include "zadazi/libsignal/curve/keys.h"
#include "zadazi/libsignal/protocol/codec.h"
#include "zadazi/libsignal/protocol/operations.h"
#include "zadazi/runtime/asio_runtime.h"

namespace {

using namespace std::chrono_literals;
namespace cs = velmora_test::chat_server;
namespace oc = orvalis::client;
namespace lp = zadazi::libsignal::protocol;
namespace lt = zadazi::libsignal::testing;
using zadazi::binary::Jid;
using zadazi::binary::JidServer;
using zadazi::runtime::Task;

constexpr int kSenders = 100;
constexpr int kPerSender = 100;
const cs::Address kAccount{"15551230000", "s.whatsapp.net", 7};

class Counter final : public oc::EventHandler {
 public:
  void handle_event(const std::shared_ptr<const oc::ClientEvent>& e) override {
    std::lock_guard lock(mutex_);
    if (e->type == oc::EventType::Connected) connected_ = true;
    if (e->type == oc::EventType::Message) ++messages_;
    cv_.notify_all();
  }
  bool wait(std::size_t messages, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return connected_ && messages_ >= messages; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool connected_ = false;
  std::size_t messages_ = 0;
};

// A logged-in client over a fresh store file, with its receive path.
struct Rig {
  std::shared_ptr<zadazi::runtime::AsioRuntime> rt =
      *zadazi::runtime::AsioRuntime::start({.worker_threads = 2, .blocking_threads = 2});
  std::unique_ptr<cs::ChatServer> server = std::move(*cs::ChatServer::start());
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("bench_receive_" + std::to_string(getpid()));
  std::shared_ptr<orvalis::persistence::PersistenceManager> pm;
  std::shared_ptr<oc::Client> client;
  std::shared_ptr<Counter> counter = std::make_shared<Counter>();
  oc::SubscriptionHandle subscription;
  std::shared_ptr<orvalis::receive::ReceivePath> path;
  std::shared_ptr<cs::Connection> conn;

  Rig() {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto opened = bench_common::open_account(rt, dir / "session.db");
    auto built = opened ? bench_common::build_stand_in_client(rt, *opened, *server) : std::unexpected(opened.error());
    if (!built) std::abort();
    pm = *opened;
    client = *built;
    subscription = client->event_bus_ptr()->subscribe_handle(oc::EventMask::all(), counter);
    path = orvalis::receive::install_receive_path(*client);
    rt->spawn_detached([](std::shared_ptr<oc::Client> c) -> Task<void> { (void)co_await c->run(); }(client));
    conn = server->wait_connection(0, 20s);
    if (!conn || !conn->wait_established(20s) || !counter->wait(0, 20s)) std::abort();
  }
  ~Rig() {
    (void)rt->block_on(client->disconnect());
    client->shutdown();
    subscription.unsubscribe();
    rt->shutdown();
    server->stop();
    std::filesystem::remove_all(dir);
  }
  cs::DeviceBundle bundle() const { return cs::bundle_of(pm->device_snapshot()->row, kAccount.device); }
};

struct Burst {
  std::vector<cs::Node> stanzas;
  std::vector<std::pair<std::string, cs::EncPayload>> ciphertexts;  // sender name, payload
};

Burst make_burst(const cs::DeviceBundle& bundle) {
  Burst burst;
  for (int s = 0; s < kSenders; ++s) {
    cs::SignalPeer peer(cs::Address{std::to_string(15550000000LL + s), "s.whatsapp.net", 0},
                        static_cast<std::uint64_t>(1000 + s));
    if (!peer.open_session(kAccount, bundle)) std::abort();
    for (int m = 0; m < kPerSender; ++m) {
      auto enc = peer.encrypt(kAccount, cs::pad_plaintext(cs::text_payload("message " + std::to_string(m))));
      if (!enc) std::abort();
      burst.stanzas.push_back(cs::message_stanza("B" + std::to_string(s) + "-" + std::to_string(m), peer.address(),
                                                 std::nullopt, 1'700'000'000, {*enc}));
      burst.ciphertexts.emplace_back(peer.address().user, std::move(*enc));
    }
  }
  return burst;
}

void print_peak_memory(const char* what) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%s: peak resident memory %ld MiB\n", what, usage.ru_maxrss / 1024);
}

void BM_ClientReceivesBurst(benchmark::State& state) {
  for (auto _ : state) {
    Rig rig;
    auto burst = make_burst(rig.bundle());
    const auto started = std::chrono::steady_clock::now();
    for (const auto& stanza : burst.stanzas) rig.conn->post(cs::step::Send{stanza});
    if (!rig.counter->wait(burst.stanzas.size(), 600s)) state.SkipWithError("the burst was not published");
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    state.SetIterationTime(took.count());
    state.counters["msgs_per_s"] = static_cast<double>(burst.stanzas.size()) / took.count();
    print_peak_memory("client burst");
  }
}

void BM_BareEngineDecryptsBurst(benchmark::State& state) {
  for (auto _ : state) {
    Rig keys;  // the same kind of account device: its keys, and a burst encrypted to them
    auto burst = make_burst(keys.bundle());
    const auto& row = keys.pm->device_snapshot()->row;
    const auto identity = zadazi::libsignal::KeyPair::from_private(row.identity_key.private_key.span());
    lt::MemorySessionStore sessions;
    lt::MemoryIdentityStore identities(identity, row.registration_id);
    lt::MemoryPreKeyStore pre_keys;
    zadazi::libsignal::engine::SignedPreKeyRecord spk;
    spk.id = row.signed_pre_key_id;
    spk.key_pair = zadazi::libsignal::KeyPair::from_private(row.signed_pre_key.private_key.span());
    spk.signature = row.signed_pre_key_signature;
    pre_keys.signed_pre_keys[spk.id] = zadazi::libsignal::engine::serialize_signed_pre_key_record(spk);
    lt::SeededRandom rng(7);
    const auto started = std::chrono::steady_clock::now();
    for (auto& [sender, enc] : burst.ciphertexts) {
      auto ct =
          lp::parse_pairwise_ciphertext(zadazi::base::Bytes::from_vector(std::move(enc.bytes)), enc.type == "pkmsg");
      if (!ct) std::abort();
      auto out = lt::run_sync(lp::message_decrypt(*ct, zadazi::libsignal::core::ProtocolAddress(sender, 0),
                                                  {sessions, identities, pre_keys, pre_keys}, rng));
      if (!out) std::abort();
      benchmark::DoNotOptimize(out->plaintext.data());
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    state.SetIterationTime(took.count());
    state.counters["msgs_per_s"] = static_cast<double>(burst.ciphertexts.size()) / took.count();
  }
}

BENCHMARK(BM_ClientReceivesBurst)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareEngineDecryptsBurst)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench_ratios::RatioReporter reporter({{"BM_ClientReceivesBurst", "BM_BareEngineDecryptsBurst"}}, true);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
