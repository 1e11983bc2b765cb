// The client against the stand-in on loopback over the real WebSocket transport: XX, then IK with the
// stored chain, then XX-fallback after a key rotation; the run loop's login, stream errors and login
// failures with their events and reconnect decisions; drops and malformed input; 1,000 forced drops in
// a row.
#include <orvalis/client/send_adapters.h>
#include <zadazi/binary/encoder.h>

#include "online_fixture.h"

namespace orvalis::client {
namespace {

using namespace testing::online;
using testing::after_login;
using testing::FakeHttp;
using testing::login_expected;
using testing::Online;
using testing::StoreOnDisk;
using testing::stream_error;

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

TEST_F(Online, SendOperationsSendOnlyWhenAwaited) {
  start();
  ASSERT_TRUE(connect());
  auto conn = server->wait_connection(0, 5s);
  ASSERT_TRUE(conn);
  const auto probe = [](std::string id) {
    return zadazi::binary::NodeBuilder("presence").attrs({{"type", "available"}, {"id", std::move(id)}}).build();
  };
  { auto dropped = send_iq_node_future(client, probe("dropped")); }
  auto framed = zadazi::binary::marshal_node(probe("framed"));
  ASSERT_TRUE(framed);
  { auto dropped = send_iq_frame_future(client, zadazi::base::Bytes::from_vector(std::vector(*framed))); }

  auto sent = rt->block_on(send_iq_node_future(client, probe("node")));
  ASSERT_TRUE(sent && sent->has_value());
  sent = rt->block_on(send_iq_frame_future(client, zadazi::base::Bytes::from_vector(std::move(*framed))));
  ASSERT_TRUE(sent && sent->has_value());
  EXPECT_TRUE(conn->expect(cs::match("presence", {{"id", "node"}}), 5s));
  EXPECT_TRUE(conn->expect(cs::match("presence", {{"id", "framed"}}), 5s));
  std::vector<std::string> ids;
  for (const auto& n : conn->received())
    if (n.tag == "presence") ids.push_back(n.attr_text("id").value_or(""));
  EXPECT_EQ(ids, (std::vector<std::string>{"node", "framed"}));

  // A frame without its flag byte is refused before it reaches the socket.
  auto refused = rt->block_on(send_iq_frame_future(client, zadazi::base::Bytes::copy_from(std::string_view("\x01x"))));
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->has_value());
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

// A stopped and shut-down client leaves no task behind: once the application lets it go, nothing holds it.
TEST_F(Online, AShutDownClientIsHeldByNoTask) {
  start();
  run_in_background();
  ASSERT_TRUE(events->wait_for(EventType::Connected, 10s));
  auto report = rt->block_on(client->disconnect());
  ASSERT_TRUE(report);
  EXPECT_EQ(wait_exit().kind, RunExit::Kind::ShutDown);
  client->shutdown();
  subscription.unsubscribe();
  std::weak_ptr<Client> weak = client;
  client.reset();
  for (int i = 0; i < 100 && !weak.expired(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(weak.expired()) << "still held " << weak.use_count() << " times";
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
    next_row();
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
    next_row();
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    next_row();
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
    dropped = logs.contains("Failed to unmarshal node");
    if (!dropped) std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(logs.contains("Failed to unmarshal node"));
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
