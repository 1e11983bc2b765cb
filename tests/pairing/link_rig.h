// A real client over a real store file, linked (or linking) against the stand-in acting as the phone and
// as the service's pre-key exchanges.
#pragma once

#include <gtest/gtest.h>
#include <orvalis/client/pairing_link.h>
#include <orvalis/client/run_loop.h>
#include <orvalis/core/client_event.h>
#include <orvalis/core/lifecycle.h>
#include <orvalis/errors/feature_errors.h>
#include <velmora_test/chat_server/chat_server.h>
#include <velmora_test/chat_server/phone.h>
#include <velmora_test/chat_server/prekey_service.h>
#include <velmora_test/transport_dial.h>
#include <zadazi/runtime/asio_runtime.h>

#include <future>
#include <thread>

#include "../client/client_fixture.h"

namespace orvalis::client {

using namespace std::chrono_literals;
namespace cs = velmora_test::chat_server;
using testing::EventLog;
using testing::LogCapture;
using zadazi::runtime::Duration;
using zadazi::runtime::Task;

// The real runtime with a clock that a test can move forward: the pair code's lifetime is read from it.
class SkewedRuntime final : public zadazi::runtime::Runtime {
 public:
  explicit SkewedRuntime(std::shared_ptr<zadazi::runtime::AsioRuntime> inner) : inner_(std::move(inner)) {}
  Task<void> yield_now() override { return inner_->yield_now(); }
  zadazi::runtime::TaskHandle spawn(Task<void> task) override { return inner_->spawn(std::move(task)); }
  void spawn_detached(Task<void> task) override { inner_->spawn_detached(std::move(task)); }
  Task<void> sleep(Duration d) override { return inner_->sleep(d); }
  Task<void> spawn_blocking(zadazi::runtime::BlockingJob job) override {
    if (drop_blocking.load()) return dropped(std::move(job));
    return inner_->spawn_blocking(std::move(job));
  }
  std::uint32_t yield_interval() const override { return inner_->yield_interval(); }
  zadazi::runtime::TimePoint now() const override { return inner_->now() + Duration(skew_.load()); }
  boost::asio::any_io_executor executor() override { return inner_->executor(); }
  void skip(Duration d) { skew_ += d.count(); }
  // Blocking jobs are dropped unrun, as at shutdown.
  std::atomic<bool> drop_blocking{false};

 private:
  static Task<void> dropped(zadazi::runtime::BlockingJob) { co_return; }
  std::shared_ptr<zadazi::runtime::AsioRuntime> inner_;
  std::atomic<Duration::rep> skew_{0};
};

inline PairCodeOptions with_code(std::optional<std::string> custom) {
  PairCodeOptions o;
  o.custom_code = std::move(custom);
  return o;
}
// The PairError of a failed pair_with_code, or null.
inline const PairError* pair_error_of(const std::expected<std::string, zadazi::base::DynError>& outcome) {
  return outcome ? nullptr : outcome.error().downcast_ref<PairError>();
}
inline std::optional<zadazi::pairing::PairCodeError::Kind> code_error_of(
    const std::expected<std::string, zadazi::base::DynError>& outcome) {
  const auto* e = pair_error_of(outcome);
  if (e == nullptr || e->pair_code_error() == nullptr) return std::nullopt;
  return e->pair_code_error()->kind();
}

struct Disk {
  velmora_test::TempDir dir;
  std::shared_ptr<sqlite_storage::SqliteStore> store;
  std::shared_ptr<persistence::PersistenceManager> pm;
};

struct LinkRig : ::testing::Test {
  std::shared_ptr<zadazi::runtime::AsioRuntime> asio =
      *zadazi::runtime::AsioRuntime::start({.worker_threads = 2, .blocking_threads = 2});
  std::shared_ptr<SkewedRuntime> rt = std::make_shared<SkewedRuntime>(asio);
  std::shared_ptr<cs::LinkService> service;
  std::shared_ptr<cs::PreKeyService> prekeys = std::make_shared<cs::PreKeyService>();
  std::unique_ptr<cs::ChatServer> server;
  std::unique_ptr<Disk> disk = std::make_unique<Disk>();
  std::shared_ptr<EventLog> events;
  std::shared_ptr<Client> client;
  SubscriptionHandle subscription;
  std::function<void(ClientOptions&)> tune_options;  // applied to every client the rig opens
  std::future<RunExit> running;

  template <typename T>
  auto run(Task<T> task) {
    return asio->block_on(std::move(task));
  }

  void start_server(cs::LinkService::Settings settings = {}) {
    service = cs::LinkService::create(std::move(settings));
    cs::Options o;
    o.on_established = service->on_established();
    auto s = cs::ChatServer::start(std::move(o));
    ASSERT_TRUE(s.has_value());
    server = std::move(*s);
    service->install(*server);
    prekeys->install(*server);
  }
  // Opens (or reopens) the store file and starts a client over it.
  void open_client() {
    if (!disk->store) {
      sqlite_storage::SqliteStoreConfig config;
      config.key.emplace(std::span<const std::uint8_t, 32>(testing::kStoreKey));
      auto opened = run(sqlite_storage::SqliteStore::open(rt, (disk->dir / "session.db").string(), std::move(config)));
      ASSERT_TRUE(opened && *opened);
      disk->store = **opened;
      auto manager = run(persistence::PersistenceManager::open(disk->store, *rt));
      ASSERT_TRUE(manager && *manager);
      disk->pm = **manager;
    }
    ClientOptions options;
    options.override_version = kBuiltInClientVersion;
    options.trust_root = TrustRoot{server->root_public_key(), server->root_serial()};
    if (tune_options) tune_options(options);
    // The store file is also the protocol store: device lists, the LID mapping, identities.
    ClientServices services;
    services.runtime = rt;
    services.persistence = disk->pm;
    services.transport_factory = velmora_test::transport_factory(server->url());
    services.http_client = std::make_shared<testing::FakeHttp>();
    services.protocol_store = disk->store;
    client = Client::create(std::move(services), std::move(options));
    ASSERT_TRUE(client);
    events = std::make_shared<EventLog>();
    subscription = client->event_bus_ptr()->subscribe_handle(EventMask::all(), events);
    auto promise = std::make_shared<std::promise<RunExit>>();
    running = promise->get_future();
    asio->spawn_detached([](std::shared_ptr<Client> c, std::shared_ptr<std::promise<RunExit>> p) -> Task<void> {
      p->set_value(co_await c->run());
    }(client, promise));
  }
  // A new service with these settings and a new, empty store file; the client is not opened.
  void start_afresh(cs::LinkService::Settings settings = {}) {
    close_client();
    if (server) server->stop();
    disk = std::make_unique<Disk>();
    start_server(std::move(settings));
  }
  // Stops the client and closes the store file.
  void close_client() {
    if (!client) return;
    (void)run(client->disconnect());
    if (running.valid()) {
      EXPECT_EQ(running.wait_for(10s), std::future_status::ready);
    }
    client->shutdown();
    subscription.unsubscribe();
    client.reset();
    disk->pm.reset();
    disk->store.reset();
  }
  void TearDown() override {
    close_client();
    asio->shutdown();
    if (server) server->stop();
  }

  // The task's result; a task that did not finish fails the test.
  template <typename T>
  T get(Task<T> task) {
    auto done = run(std::move(task));
    if (!done) ADD_FAILURE() << "the task did not finish";
    return std::move(*done);
  }
  // Links by QR and waits for the login and the first upload.
  void link() {
    start_server();
    open_client();
    auto qr = events->wait_for(EventType::QrCode, 10s);
    ASSERT_TRUE(qr);
    ASSERT_TRUE(service->scan(*connection(0), qr->get<QrCodeEvent>()->code).has_value());
    ASSERT_TRUE(events->wait_for(EventType::Connected, 10s));
    ASSERT_TRUE(prekeys->wait_uploads(1, 20s));
  }

  std::shared_ptr<cs::Connection> connection(std::size_t index) {
    auto c = server->wait_connection(index, 10s);
    EXPECT_TRUE(c && c->wait_established(10s));
    return c;
  }
  std::shared_ptr<const persistence::DeviceRecord> device() const { return disk->pm->device_snapshot(); }
  // Nothing of a link is stored: no address, no signed identity, and the client is not logged in.
  void expect_unpaired() {
    const auto d = device();
    EXPECT_FALSE(d->row.pn.has_value());
    EXPECT_FALSE(d->row.lid.has_value());
    EXPECT_FALSE(d->row.account.has_value());
    EXPECT_EQ(client->lifecycle().snapshot() & snapshot_bit::LoggedIn, 0);
  }
  // The login of a linked device: the account's number and the device number the phone gave.
  void expect_login(std::size_t index) {
    auto c = connection(index);
    ASSERT_TRUE(c);
    const auto info = c->info();
    ASSERT_TRUE(info.payload);
    const auto& payload = *info.payload;
    EXPECT_EQ(payload.kind, cs::ClientPayloadReport::Kind::Login) << payload.summary();
    EXPECT_TRUE(payload.problems.empty()) << payload.summary();
    EXPECT_EQ(payload.username, 15551230000u);
    EXPECT_EQ(payload.device, 7u);
  }
  void expect_linked_record() {
    const auto d = device();
    ASSERT_TRUE(d->row.pn.has_value());
    EXPECT_EQ(d->row.pn->to_string(), "15551230000:7@s.whatsapp.net");
    ASSERT_TRUE(d->row.lid.has_value());
    EXPECT_EQ(d->row.lid->user.view(), "987654321");
    EXPECT_TRUE(d->row.account.has_value());
    EXPECT_FALSE(d->row.server_has_prekeys);
  }
};

}  // namespace orvalis::client
