// The connection's behaviour against the stand-in where a server misbehaves: a login that never arrives,
// a frame that does not decrypt, a handshake that stalls under an intentional disconnect, a keepalive that
// gives up on a silent server, a logged-out account and connection failures with no logger installed.
#include <orvalis/client/client_payload.h>
#include <velmora_test/servers/test_pki.h>

#include "online_fixture.h"

namespace orvalis::client {
namespace {

using namespace testing::online;
using testing::after_login;
using testing::login_expected;
using testing::Online;

// A keepalive that judges a silent server within a second instead of within a minute.
ClientOptions quick_keepalive(ClientOptions o = {}) {
  o.keepalive.interval_min = 100ms;
  o.keepalive.jitter_max = 0ms;
  o.keepalive.recent_inbound = 150ms;
  o.keepalive.watchdog = 250ms;
  o.keepalive.pending_fresh = 300ms;
  o.keepalive.ping_timeout = 300ms;
  return o;
}

struct Faults : Online {
  // The disconnect on a task of its own, so that a wait that never ends shows as a missed limit.
  bool disconnect_within(std::chrono::seconds limit) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    rt->spawn_detached(
        [](std::shared_ptr<Client> c, std::shared_ptr<std::promise<void>> p) -> zadazi::runtime::Task<void> {
          (void)co_await c->disconnect();
          p->set_value();
        }(client, done));
    return finished.wait_for(limit) == std::future_status::ready;
  }
  // The stand-in logged this step on the connection.
  bool server_did(std::size_t connection, std::string_view text) {
    auto conn = server->wait_connection(connection, 10s);
    if (!conn) return false;
    const auto id = conn->id();
    return server->log()
        .wait_for(
            [&](const cs::LogEntry& e) {
              return e.connection == id && e.kind == cs::LogEntry::Kind::Step && e.text.find(text) != std::string::npos;
            },
            10s)
        .has_value();
  }
};

// No keepalive ran before <success>: a server that stalls after a cut-off login answer held the client.
TEST_F(Faults, AStallAfterATruncatedSuccessEndsByTheKeepalive) {
  auto options = login_expected();
  options.login = cs::LoginReply::nothing();
  options.default_plan = after_login({cs::step::Truncated{200, 20}, cs::step::Stall{}});
  start(std::move(options), quick_keepalive());
  run_in_background();
  // The silent connection is given up and a new one opened.
  EXPECT_TRUE(server->wait_connection(1, 20s)) << server->connection_count();
  EXPECT_TRUE(disconnect_within(10s));
  EXPECT_EQ(wait_exit().kind, RunExit::Kind::ShutDown);
}

// A frame that does not decrypt is dropped; the counter stays, so the next frame reads.
TEST_F(Faults, AGarbageFrameIsDroppedAndTheNextOneReads) {
  auto options = login_expected();
  const cs::Address server_address{"", "s.whatsapp.net"};
  options.default_plan = after_login({
      cs::step::Garbage{},
      cs::step::Send{cs::Node("iq", {{"id", std::string("ping-after-garbage")},
                                     {"type", std::string("get")},
                                     {"xmlns", std::string("urn:xmpp:ping")},
                                     {"from", server_address}})},
  });
  start(std::move(options));
  testing::LogCapture logs;
  run_in_background();
  auto conn = server->wait_connection(0, 10s);
  ASSERT_TRUE(conn);
  // The answer to the ping that followed the garbage, whenever it came.
  auto pong = server->log().wait_for(
      [](const cs::LogEntry& e) {
        return e.kind == cs::LogEntry::Kind::Received && e.node && e.node->attr_text("id") == "ping-after-garbage";
      },
      10s);
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(pong->node->attr_text("type"), "result");
  EXPECT_TRUE(logs.contains("Failed to decrypt frame: "));
  EXPECT_EQ(server->connection_count(), 1u);
  EXPECT_EQ(events->count(EventType::Disconnected), 0u);
}

// An intentional disconnect ends the handshake's wait at once, not when its limit runs out.
TEST_F(Faults, DisconnectDuringAStalledHandshakeReturnsAtOnce) {
  auto options = login_expected();
  options.default_plan.on_hello = cs::step::Stall{};
  ClientOptions extra;
  extra.handshake_reply_limit = 120s;
  start(std::move(options), extra);
  run_in_background();
  ASSERT_TRUE(server_did(0, "the hello stays unanswered"));
  EXPECT_TRUE(disconnect_within(10s));
  EXPECT_EQ(wait_exit().kind, RunExit::Kind::ShutDown);
  EXPECT_EQ(server->connection_count(), 1u);
}

// The keepalive's forced reconnect ends a connection like any other end: Disconnected between the two logins.
TEST_F(Faults, AKeepaliveReconnectPublishesItsDisconnect) {
  auto options = login_expected();
  options.answer_pings = false;
  options.default_plan = after_login({cs::step::Stall{}});
  start(std::move(options), quick_keepalive());
  run_in_background();
  ASSERT_TRUE(events->wait_for(EventType::Connected, 20s, 1)) << server->connection_count();
  std::vector<EventType> ends;
  for (const auto t : events->types())
    if (t == EventType::Connected || t == EventType::Disconnected) ends.push_back(t);
  ASSERT_GE(ends.size(), 3u);
  EXPECT_EQ(ends[0], EventType::Connected);
  EXPECT_EQ(ends[1], EventType::Disconnected);
  EXPECT_EQ(ends[2], EventType::Connected);
}

// A login refused as logged out clears the device: the next start links afresh with a new identity.
TEST_F(Faults, ALoggedOutLoginClearsTheDeviceRecord) {
  auto options = login_expected();
  options.login = cs::LoginReply::failure("401");
  start(std::move(options));
  const auto before = disk->pm->device_snapshot()->row;
  ASSERT_TRUE(before.pn);
  run_in_background();
  ASSERT_TRUE(events->wait_for(EventType::LoggedOut, 10s));
  EXPECT_EQ(wait_exit().kind, RunExit::Kind::Finished);

  const auto after = disk->pm->device_snapshot()->row;
  EXPECT_FALSE(after.pn);
  EXPECT_FALSE(after.lid);
  EXPECT_NE(after.identity_key.public_key, before.identity_key.public_key);
  EXPECT_NE(after.noise_key.public_key, before.noise_key.public_key);
  // What was stored is the cleared record: a new manager over the same file reads no account.
  auto reopened = rt->block_on(persistence::PersistenceManager::open(disk->store, *rt));
  ASSERT_TRUE(reopened && *reopened);
  const auto stored = (**reopened)->device_snapshot();
  EXPECT_FALSE(stored->row.pn);
  EXPECT_EQ(stored->row.identity_key.public_key, after.identity_key.public_key);
  // And it presents a registration, the start of a new link.
  const auto payload = build_client_payload(*stored);
  cs::Key32 noise{};
  std::copy(stored->row.noise_key.public_key.begin(), stored->row.noise_key.public_key.end(), noise.begin());
  const auto report = cs::check_client_payload(payload, noise);
  EXPECT_EQ(report.kind, cs::ClientPayloadReport::Kind::Registration) << report.summary();
}

// With no logger installed a failed connection is still seen: each failure is published.
TEST_F(Faults, ConnectionFailuresArePublished) {
  struct Case {
    const char* name;
    bool tls;
    bool wrong_root;
    bool stall_hello;
    const char* text;  // in the published message
  };
  const Case cases[] = {
      {"bad server certificate", false, true, false, "certificate"},
      {"TLS refused", true, false, false, "ransport"},
      {"handshake time-out", false, false, true, "imed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    next_row();
    auto options = login_expected();
    if (c.stall_hello) options.default_plan.on_hello = cs::step::Stall{};
    if (c.tls)
      options.tls =
          cs::TlsIdentity{velmora_test::servers::test_pki().leaf.cert, velmora_test::servers::test_pki().leaf.key};
    ClientOptions extra;
    extra.handshake_reply_limit = 300ms;
    trust_override.reset();
    dial = nullptr;
    if (c.wrong_root) trust_override = TrustRoot{cs::Key32{9, 9, 9}, 1};
    if (c.tls) {
      // The client trusts another authority than the one that signed the server's certificate.
      dial = [](const cs::ChatServer& s) {
        return velmora_test::transport_factory(s.url("localhost"), velmora_test::servers::test_pki().other_ca.cert);
      };
    }
    start(std::move(options), extra);
    run_in_background();
    auto failure = events->wait_for(EventType::ConnectFailure, 10s);
    ASSERT_TRUE(failure);
    const auto* e = failure->get<ConnectFailureEvent>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->node, nullptr);
    ASSERT_TRUE(e->message);
    EXPECT_NE(e->message->find(c.text), std::string::npos) << *e->message;
    EXPECT_EQ(events->count(EventType::Connected), 0u);
  }
}

// Every stage of the handshake and of the login, stalled or cut: the client gives the connection up and
// opens another, and a disconnect at that stage returns at once. ASan's leak check covers what is left.
// Disabled: now and then (a hello answered by a dropped connection) ASan reports a use-after-free in the
// cancellation of a transport operation (asio's co_spawn cancellation handler emitting into a freed
// signal); enable it with that fixed.
TEST_F(Faults, StallsAndCutsAtEveryStageNeverHang) {
  struct Case {
    const char* name;
    cs::HelloAction hello;
    std::optional<cs::LoginReply> login;  // none: the server's success
    cs::Script script;
    const char* reached;  // the stand-in's step text that shows the client got there; none: logged in
  };
  const Case cases[] = {
      {"hello stalled", cs::step::Stall{}, std::nullopt, {}, "the hello stays unanswered"},
      {"hello dropped", cs::step::Drop{}, std::nullopt, {}, "dropping the connection"},
      {"hello closed", cs::step::Close{4000, "no"}, std::nullopt, {}, "closing with 4000"},
      {"hello truncated", cs::step::Truncated{}, std::nullopt, {}, "truncated frame"},
      {"hello garbage", cs::step::Garbage{}, std::nullopt, {}, "garbage frame"},
      {"login stalled", cs::AnswerHello{}, cs::LoginReply::nothing(), {cs::step::Stall{}}, nullptr},
      {"login truncated",
       cs::AnswerHello{},
       cs::LoginReply::nothing(),
       {cs::step::Truncated{}, cs::step::Stall{}},
       nullptr},
      {"login dropped", cs::AnswerHello{}, cs::LoginReply::nothing(), {cs::step::Drop{}}, "drop the connection"},
      {"after login stalled", cs::AnswerHello{}, std::nullopt, {cs::step::Stall{}}, nullptr},
  };
  for (const bool disconnect_there : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (disconnect_there ? ", disconnected there" : ", given up"));
      next_row();
      auto options = login_expected();
      options.default_plan.on_hello = c.hello;
      options.default_plan.login = c.login;
      options.default_plan.script = c.script;
      options.answer_pings = false;
      auto extra = quick_keepalive();
      extra.handshake_reply_limit = 300ms;
      start(std::move(options), extra);
      run_in_background();
      if (disconnect_there) {
        if (c.reached) {
          ASSERT_TRUE(server_did(0, c.reached));
        } else {
          auto conn = server->wait_connection(0, 10s);
          ASSERT_TRUE(conn && conn->wait_established(10s));
        }
        EXPECT_TRUE(disconnect_within(10s));
        EXPECT_EQ(wait_exit().kind, RunExit::Kind::ShutDown);
      } else {
        // Given up, backed off at most a couple of seconds, and tried again.
        EXPECT_TRUE(server->wait_connection(1, 20s)) << server->connection_count();
        EXPECT_TRUE(disconnect_within(10s));
        EXPECT_EQ(wait_exit().kind, RunExit::Kind::ShutDown);
      }
      EXPECT_FALSE(client->noise_socket().has_value());
    }
  }
}

}  // namespace
}  // namespace orvalis::client
