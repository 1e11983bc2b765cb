// The client on a real runtime over a real store file, pointed at the stand-in on loopback over the
// WebSocket transport: start it, connect or run it, and look at what the server saw.
#pragma once

#include <orvalis/client/run_loop.h>
#include <orvalis/connection/connection_activity.h>
#include <orvalis/core/client_event.h>
#include <orvalis/core/lifecycle.h>
#include <velmora_test/chat_server/chat_server.h>
#include <velmora_test/transport_dial.h>
#include <zadazi/runtime/asio_runtime.h>

#include <condition_variable>
#include <future>

#include "client_fixture.h"

namespace orvalis::client::testing {

namespace online {
using namespace std::chrono_literals;
namespace cs = velmora_test::chat_server;
namespace cmd = persistence::cmd;
}  // namespace online

using namespace online;

inline cs::Options login_expected(cs::Options o = {}) {
  o.expect.kind = cs::PayloadExpectations::Kind::Login;
  o.expect.username = 15551230000;
  o.expect.device = 7;
  return o;
}

inline cs::Node stream_error(std::string code, std::vector<cs::Node> children = {}) {
  cs::Node n("stream:error", {{"code", std::move(code)}});
  if (!children.empty()) n.content = std::move(children);
  return n;
}

inline cs::ConnectionPlan after_login(std::vector<cs::Step> steps) {
  cs::ConnectionPlan plan;
  plan.script = std::move(steps);
  return plan;
}

struct Online : ::testing::Test {
  std::shared_ptr<zadazi::runtime::AsioRuntime> rt =
      *zadazi::runtime::AsioRuntime::start({.worker_threads = 2, .blocking_threads = 2});
  std::unique_ptr<cs::ChatServer> server;
  std::unique_ptr<StoreOnDisk> disk;
  std::shared_ptr<FakeHttp> http = std::make_shared<FakeHttp>();
  // Set before start(): a real HTTP client in place of the fake.
  std::shared_ptr<http::HttpClient> http_override;
  std::shared_ptr<EventLog> events = std::make_shared<EventLog>();
  std::shared_ptr<Client> client;
  SubscriptionHandle subscription;
  std::future<RunExit> running;
  // Set before start(): another root for the server's certificates, another way to the server.
  std::optional<TrustRoot> trust_override;
  std::function<std::shared_ptr<transport::TransportFactory>(const cs::ChatServer&)> dial;
  // Set before start(): the application's durability hooks.
  ClientDurabilityConfig durability;
  // Set before start(): the device registry over the store (LID mappings, device lists).
  bool device_registry = false;

  void start(cs::Options options = login_expected(), ClientOptions extra = {}) {
    auto s = cs::ChatServer::start(std::move(options));
    ASSERT_TRUE(s.has_value()) << (s ? "" : s.error());
    server = std::move(*s);
    disk = std::make_unique<StoreOnDisk>(rt, [this](auto task) { return rt->block_on(std::move(task)); });
    ASSERT_TRUE(disk->pm);
    ASSERT_TRUE(rt->block_on(disk->pm->process_device_command(
        cmd::SetPn{zadazi::binary::Jid("15551230000", zadazi::binary::JidServer::Pn, 0, 7)})));
    extra.trust_root = trust_override.value_or(TrustRoot{server->root_public_key(), server->root_serial()});
    ClientBuilder b;
    b.runtime(rt)
        .persistence_manager(disk->pm)
        .transport_factory(dial ? dial(*server) : velmora_test::transport_factory(server->url()))
        .http_client(http_override ? http_override : std::shared_ptr<http::HttpClient>(http))
        .options(std::move(extra));
    if (durability.any()) b.durability_hooks(durability);
    if (device_registry) b.device_registry(true);
    auto built = b.build();
    ASSERT_TRUE(built.has_value());
    client = *built;
    subscription = client->event_bus_ptr()->subscribe_handle(EventMask::all(), events);
  }

  void TearDown() override {
    if (client) {
      (void)rt->block_on(client->disconnect());
      if (running.valid()) {
        EXPECT_EQ(running.wait_for(10s), std::future_status::ready);
      }
      client->shutdown();
    }
    subscription.unsubscribe();
    rt->shutdown();
    if (server) server->stop();
  }

  // The next row of a table: the last row's client, server and runtime gone, a new runtime and event log.
  void next_row() {
    TearDown();
    rt = *zadazi::runtime::AsioRuntime::start({.worker_threads = 2, .blocking_threads = 2});
    events = std::make_shared<EventLog>();
  }

  void run_in_background() {
    auto promise = std::make_shared<std::promise<RunExit>>();
    running = promise->get_future();
    rt->spawn_detached(
        [](std::shared_ptr<Client> c, std::shared_ptr<std::promise<RunExit>> p) -> zadazi::runtime::Task<void> {
          p->set_value(co_await c->run());
        }(client, promise));
  }
  RunExit wait_exit(std::chrono::seconds limit = 10s) {
    EXPECT_EQ(running.wait_for(limit), std::future_status::ready);
    return running.get();
  }

  std::expected<void, LifecycleError> connect() {
    auto r = rt->block_on(client->connect());
    EXPECT_TRUE(r.has_value());
    return r ? std::move(*r) : std::unexpected(LifecycleError::Kind::Shutdown);
  }
  void teardown_connection() {
    (void)rt->block_on(
        client->cleanup_connection_state(CleanupTarget::connection(client->lifecycle().current_connection())));
  }
  std::optional<cs::Pattern> pattern(std::size_t index) {
    auto c = server->wait_connection(index, 5s);
    if (!c || !c->wait_established(5s)) return std::nullopt;
    return c->info().pattern;
  }
  std::optional<store::ServerCertChain> chain() const { return disk->pm->device_snapshot()->row.server_cert_chain; }
};

}  // namespace orvalis::client::testing
