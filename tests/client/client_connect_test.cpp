// The client against the stand-in on loopback over the real WebSocket transport: XX, then IK with the
// stored chain, then XX-fallback after a key rotation; the run loop's login, stream errors and login
// failures with their events and reconnect decisions; drops and malformed input; 1,000 forced drops in
// a row.
#include <orvalis/client/client_event.h>
#include <orvalis/client/connection_activity.h>
#include <orvalis/client/lifecycle.h>
#include <orvalis/client/run_loop.h>
#include <velmora_test/chat_server/chat_server.h>
#include <velmora_test/transport_dial.h>
#include <zadazi/runtime/asio_runtime.h>

#include <condition_variable>
#include <future>

#include "client_fixture.h"

namespace orvalis::client {
namespace {

using namespace std::chrono_literals;
namespace cs = velmora_test::chat_server;
namespace cmd = persistence::cmd;
using testing::EventLog;
using testing::FakeHttp;
using testing::StoreOnDisk;

cs::Options login_expected(cs::Options o = {}) {
  o.expect.kind = cs::PayloadExpectations::Kind::Login;
  o.expect.username = 15551230000;
  o.expect.device = 7;
  return o;
}

cs::Node stream_error(std::string code, std::vector<cs::Node> children = {}) {
  cs::Node n("stream:error", {{"code", std::move(code)}});
  if (!children.empty()) n.content = std::move(children);
  return n;
}

cs::ConnectionPlan after_login(std::vector<cs::Step> steps) {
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
  std::shared_ptr<EventLog> events = std::make_shared<EventLog>();
  std::shared_ptr<Client> client;
  SubscriptionHandle subscription;
  std::future<RunExit> running;

  void start(cs::Options options = login_expected(), ClientOptions extra = {}) {
    auto s = cs::ChatServer::start(std::move(options));
    ASSERT_TRUE(s.has_value()) << (s ? "" : s.error());
    server = std::move(*s);
    disk = std::make_unique<StoreOnDisk>(rt, [this](auto task) { return rt->block_on(std::move(task)); });
    ASSERT_TRUE(disk->pm);
    ASSERT_TRUE(rt->block_on(disk->pm->process_device_command(
        cmd::SetPn{zadazi::binary::Jid("15551230000", zadazi::binary::JidServer::Pn, 0, 7)})));
    extra.trust_root = TrustRoot{server->root_public_key(), server->root_serial()};
    ClientBuilder b;
    b.runtime(rt)
        .persistence_manager(disk->pm)
        .transport_factory(velmora_test::transport_factory(server->url()))
        .http_client(http)
        .options(std::move(extra));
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

TEST_F(Online, FullThenResumedThenFallbackThroughTheClient) {
  start();
  ASSERT_TRUE(connect());
  EXPECT_EQ(pattern(0), cs::Pattern::XX);
  const auto first = chain();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->leaf.key, server->static_public_key());
  auto c0 = server->wait_connection(0, 5s);
  ASSERT_TRUE(c0->info().payload);
  EXPECT_TRUE(c0->info().payload->problems.empty()) << c0->info().payload->summary();
  EXPECT_TRUE(client->lifecycle().is_transport_established());
  teardown_connection();
  EXPECT_FALSE(client->noise_socket().has_value());

  ASSERT_TRUE(connect());
  EXPECT_EQ(pattern(1), cs::Pattern::IK);
  EXPECT_EQ(chain(), first);
  teardown_connection();

  server->rotate_static_key();
  ASSERT_TRUE(connect());
  EXPECT_EQ(pattern(2), cs::Pattern::XXFallback);
  ASSERT_TRUE(chain());
  EXPECT_NE(chain()->leaf.key, first->leaf.key);
  EXPECT_EQ(chain()->leaf.key, server->static_public_key());
  teardown_connection();
}

TEST_F(Online, RunLogsInPublishesConnectedAndDisconnectStopsIt) {
  start();
  run_in_background();
  auto connected = events->wait_for(EventType::Connected, 10s);
  ASSERT_TRUE(connected);
  EXPECT_EQ(client->lifecycle().readiness(), Readiness::Ready);
  EXPECT_NE(client->server_time_offset_ms(), std::numeric_limits<std::int64_t>::min());

  // A stanza through send_node reaches the stand-in.
  auto sent =
      rt->block_on(client->send_node(zadazi::binary::NodeBuilder("presence").attrs({{"type", "available"}}).build()));
  ASSERT_TRUE(sent && *sent);
  auto conn = server->wait_connection(0, 5s);
  EXPECT_TRUE(conn->expect(cs::match("presence", {{"type", "available"}}), 5s));

  auto report = rt->block_on(client->disconnect());
  ASSERT_TRUE(report);
  EXPECT_FALSE(report->device);
  const auto exit = wait_exit();
  EXPECT_EQ(exit.kind, RunExit::Kind::ShutDown);
  EXPECT_EQ(events->count(EventType::Disconnected), 0u);
  EXPECT_TRUE(conn->wait_closed(5s));
  EXPECT_FALSE(client->noise_socket().has_value());
  EXPECT_EQ(client->lifecycle().readiness(), Readiness::Idle);  // stopped, not shut down
}

struct StreamErrorCase {
  const char* name;
  cs::Node stanza;
  EventType event;
  bool run_ends;  // the client stops reconnecting
  std::optional<TerminationReason> code;
};

TEST_F(Online, StreamErrorsEndOrRecycleTheSession) {
  const StreamErrorCase cases[] = {
      {"401", stream_error("401"), EventType::LoggedOut, true, TerminationReason{std::uint16_t{401}}},
      {"516", stream_error("516"), EventType::LoggedOut, true, TerminationReason{std::uint16_t{516}}},
      {"409", stream_error("409"), EventType::StreamReplaced, true, TerminationReason{std::uint16_t{409}}},
      {"conflict replaced", stream_error("515", {cs::Node("conflict", {{"type", std::string("replaced")}})}),
       EventType::StreamReplaced, true, TerminationReason{ConflictKind::Replaced}},
      {"conflict removed", stream_error("", {cs::Node("conflict", {{"type", std::string("device_removed")}})}),
       EventType::LoggedOut, true, TerminationReason{ConflictKind::DeviceRemoved}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    rt = *zadazi::runtime::AsioRuntime::start({.worker_threads = 2, .blocking_threads = 2});
    events = std::make_shared<EventLog>();
    auto options = login_expected();
    options.default_plan = after_login({cs::step::Wait{100ms}, cs::step::Send{c.stanza}, cs::step::Stall{}});
    start(std::move(options));
    run_in_background();
    ASSERT_TRUE(events->wait_for(c.event, 10s));
    const auto exit = wait_exit();
    EXPECT_EQ(exit.kind, RunExit::Kind::Finished);
    EXPECT_EQ(exit.last_disconnect_code, c.code);
    EXPECT_EQ(server->connection_count(), 1u);
    EXPECT_EQ(events->count(EventType::Disconnected), 0u);
  }
}

TEST_F(Online, Stream515ReconnectsAtOnceWithoutReporting) {
  auto options = login_expected();
  options.default_plan = after_login({cs::step::Wait{50ms}, cs::step::Send{stream_error("515")}, cs::step::Stall{}});
  cs::ConnectionPlan quiet;
  start(std::move(options));
  run_in_background();
  ASSERT_TRUE(events->wait_for(EventType::Connected, 10s, 2));  // a third login: two recycles, no back-off
  EXPECT_EQ(events->count(EventType::Disconnected), 0u);
  EXPECT_GE(client->activity().reconnects(), 2u);
}

TEST_F(Online, RateLimitAndUnavailableKeepTheConnection) {
  auto options = login_expected();
  options.default_plan = after_login({cs::step::Wait{50ms}, cs::step::Send{stream_error("503")},
                                      cs::step::Send{stream_error("429")}, cs::step::Stall{}});
  start(std::move(options));
  run_in_background();
  auto error = events->wait_for(EventType::StreamError, 10s);
  ASSERT_TRUE(error);
  ASSERT_NE(error->get<StreamErrorEvent>(), nullptr);
  EXPECT_EQ(error->get<StreamErrorEvent>()->code, "429");
  EXPECT_EQ(events->count(EventType::StreamError), 1u);  // 503 publishes nothing
  EXPECT_TRUE(client->lifecycle().snapshot() & snapshot_bit::Penalised);
  EXPECT_EQ(client->lifecycle().readiness(), Readiness::Ready);
  EXPECT_EQ(server->connection_count(), 1u);
}

struct FailureCase {
  const char* name;
  cs::LoginReply reply;
  EventType event;
  bool run_ends;
};

TEST_F(Online, LoginFailuresEndTheRunOrBackOff) {
  const FailureCase cases[] = {
      {"401", cs::LoginReply::failure("401"), EventType::LoggedOut, true},
      {"405", cs::LoginReply::failure("405"), EventType::ClientOutdated, true},
      {"402 ban", cs::LoginReply::failure("402", {{"code", std::string("105")}, {"expire", std::string("86400")}}),
       EventType::TemporaryBan, true},
      {"no reason", cs::LoginReply::with(cs::Node("failure")), EventType::ConnectFailure, true},
      {"503", cs::LoginReply::failure("503"), EventType::ConnectFailure, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    rt = *zadazi::runtime::AsioRuntime::start({.worker_threads = 2, .blocking_threads = 2});
    events = std::make_shared<EventLog>();
    auto options = login_expected();
    options.login = c.reply;
    start(std::move(options));
    run_in_background();
    auto event = events->wait_for(c.event, 10s);
    ASSERT_TRUE(event);
    if (c.run_ends) {
      const auto exit = wait_exit();
      EXPECT_EQ(exit.kind, RunExit::Kind::Finished);
      ASSERT_TRUE(exit.last_disconnect_code && exit.last_disconnect_code->failure());
      EXPECT_EQ(server->connection_count(), 1u);
    } else {
      // The ordinary back-off (about a second), then a second attempt.
      ASSERT_TRUE(server->wait_connection(1, 5s));
    }
    if (c.event == EventType::TemporaryBan) {
      const auto* ban = event->get<TemporaryBanEvent>();
      ASSERT_NE(ban, nullptr);
      EXPECT_EQ(ban->expire_seconds, 86400u);
      EXPECT_EQ(ban->code, 105);
    }
    if (c.event == EventType::LoggedOut) {
      EXPECT_TRUE(event->get<LoggedOutEvent>()->on_connect);
    }
  }
}

TEST_F(Online, DropsAndClosesAreReportedAndReconnected) {
  struct Case {
    const char* name;
    cs::Step step;
    DisconnectReason::Kind kind;
  };
  const Case cases[] = {
      {"drop", cs::step::Drop{}, DisconnectReason::Kind::StreamEnded},
      {"close 1000", cs::step::Close{1000, "bye"}, DisconnectReason::Kind::ServerClose},
      {"close 4000", cs::step::Close{4000, "odd"}, DisconnectReason::Kind::ServerClose},
      {"garbage frame", cs::step::Garbage{}, DisconnectReason::Kind::ReadError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    rt = *zadazi::runtime::AsioRuntime::start({.worker_threads = 2, .blocking_threads = 2});
    events = std::make_shared<EventLog>();
    auto options = login_expected();
    options.default_plan = after_login({cs::step::Stall{}});
    start(std::move(options));
    server->plan_next(after_login({cs::step::Wait{50ms}, c.step}));
    run_in_background();
    auto gone = events->wait_for(EventType::Disconnected, 10s);
    ASSERT_TRUE(gone);
    ASSERT_NE(gone->get<DisconnectedEvent>(), nullptr);
    EXPECT_EQ(gone->get<DisconnectedEvent>()->reason.kind, c.kind) << gone->get<DisconnectedEvent>()->reason.message();
    // Back-off, then the next connection logs in again.
    ASSERT_TRUE(events->wait_for(EventType::Connected, 10s, 1));
  }
}

TEST_F(Online, UndecodableStanzasAreDroppedAndTheConnectionStays) {
  auto options = login_expected();
  options.default_plan =
      after_login({cs::step::Wait{50ms}, cs::step::Undecodable{}, cs::step::Undecodable{{0x00, 0xFF}},
                   cs::step::Undecodable{{0x02, 0x01, 0x02, 0x03}}, cs::step::Truncated{}, cs::step::Stall{}});
  start(std::move(options));
  testing::LogCapture logs;
  run_in_background();
  ASSERT_TRUE(events->wait_for(EventType::Connected, 10s));
  // The three undecodable frames are dropped one by one; the truncated one never completes.
  bool dropped = false;
  for (int i = 0; i < 100 && !dropped; ++i) {
    dropped = logs.contains("Dropping an undecodable");
    if (!dropped) std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(logs.contains("Dropping an undecodable"));
  EXPECT_EQ(client->lifecycle().readiness(), Readiness::Ready);
  EXPECT_EQ(server->connection_count(), 1u);
  EXPECT_EQ(events->count(EventType::Disconnected), 0u);
}

TEST_F(Online, AThousandForcedDropsInARow) {
  auto options = login_expected();
  // Each connection is recycled by the server right after login and then cut.
  options.default_plan = after_login({cs::step::Send{stream_error("515")}, cs::step::Drop{}});
  start(std::move(options));
  run_in_background();
  constexpr std::size_t kDrops = 1000;
  ASSERT_TRUE(events->wait_for(EventType::Connected, 300s, kDrops)) << server->connection_count();
  auto report = rt->block_on(client->disconnect());
  ASSERT_TRUE(report);
  const auto exit = wait_exit(30s);
  EXPECT_EQ(exit.kind, RunExit::Kind::ShutDown);
  EXPECT_GE(client->activity().reconnects(), kDrops);
  EXPECT_FALSE(client->noise_socket().has_value());
  const auto snap = client->lifecycle().snapshot();
  EXPECT_FALSE(snap & (snapshot_bit::Driven | snapshot_bit::TransportUp | snapshot_bit::CleanupRequired |
                       snapshot_bit::Connecting))
      << snap;
}

}  // namespace
}  // namespace orvalis::client
