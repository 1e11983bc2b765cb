// The logout and the offline backlog's batch request against the stand-in on loopback: the request the
// server receives, LoggedOut, and the disconnect that follows whatever the request's fate.
#include <orvalis/client/logout.h>
#include <orvalis/client/offline_resume.h>

#include "online_fixture.h"

namespace orvalis::client {
namespace {

using namespace testing::online;
using testing::login_expected;
using testing::Online;

struct Logout : Online {
  void run_until_connected() {
    run_in_background();
    ASSERT_TRUE(events->wait_for(EventType::Connected, 10s));
  }
  LogoutResult log_out() {
    auto r = rt->block_on(logout(client));
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }
};

TEST_F(Logout, TellsTheServerPublishesLoggedOutAndStops) {
  start();
  // Kept by the handler: the connection is gone by the time the logout returns.
  auto seen = std::make_shared<std::optional<cs::Node>>();
  server->add_handler(cs::match_iq("set", "md"), [seen](cs::Exchange& ex, const cs::Node& q) {
    *seen = q;
    (void)ex.send(cs::iq_result(q));
    return cs::Handled::Consumed;
  });
  run_until_connected();
  auto result = log_out();
  EXPECT_EQ(result.request, LogoutResult::Request::Sent);
  ASSERT_TRUE(*seen);
  const auto* remove = (*seen)->child("remove-companion-device");
  ASSERT_NE(remove, nullptr);
  EXPECT_EQ(remove->attr_text("jid"), "15551230000:7@s.whatsapp.net");
  EXPECT_EQ(remove->attr_text("reason"), "user_initiated");
  EXPECT_TRUE(events->wait_for(EventType::LoggedOut, 0ms));
  EXPECT_EQ(wait_exit().kind, RunExit::Kind::ShutDown);
  EXPECT_EQ(client->lifecycle().snapshot() & snapshot_bit::NotTerminating, 0u);
  EXPECT_EQ(client->lifecycle().readiness(), Readiness::Closed);
}

TEST_F(Logout, ARefusedRequestStillLogsOutLocally) {
  start();
  server->add_handler(cs::match_iq("set", "md"), [](cs::Exchange& ex, const cs::Node& q) {
    cs::Node error = cs::iq_result(q, std::vector<cs::Node>{cs::Node("error", {{"code", std::string("500")}})});
    error.set("type", std::string("error"));
    (void)ex.send(error);
    return cs::Handled::Consumed;
  });
  testing::LogCapture logs;
  run_until_connected();
  auto result = log_out();
  EXPECT_EQ(result.request, LogoutResult::Request::Failed);
  ASSERT_TRUE(result.error);
  EXPECT_TRUE(logs.contains("Failed to send logout IQ: "));
  EXPECT_TRUE(events->wait_for(EventType::LoggedOut, 0ms));
  EXPECT_EQ(wait_exit().kind, RunExit::Kind::ShutDown);
}

TEST_F(Logout, WithoutAConnectionNothingIsSent) {
  start();
  auto result = log_out();
  EXPECT_EQ(result.request, LogoutResult::Request::NotConnected);
  EXPECT_FALSE(result.error);
  EXPECT_TRUE(events->wait_for(EventType::LoggedOut, 0ms));
  EXPECT_FALSE(server->wait_connection(0, 200ms));
  EXPECT_EQ(client->lifecycle().readiness(), Readiness::Closed);
}

TEST_F(Online, TheFirstOfflineBatchIsRequestedOnTheWire) {
  start();
  run_in_background();
  ASSERT_TRUE(events->wait_for(EventType::Connected, 10s));
  ASSERT_TRUE(rt->block_on(arm_offline_resume(client, 150)));
  auto conn = server->wait_connection(0, 5s);
  ASSERT_TRUE(conn);
  // The login's unified-session announcement is an <ib> too: wait for the batch request.
  auto want = cs::match("ib");
  want.children = {"offline_batch"};
  auto ib = conn->expect(want, 10s);
  ASSERT_TRUE(ib.has_value());
  const auto* batch = ib->child("offline_batch");
  ASSERT_NE(batch, nullptr);
  EXPECT_EQ(batch->attr_text("count"), "200");
  EXPECT_EQ(ib->attrs.size(), 0u);
}

}  // namespace
}  // namespace orvalis::client
