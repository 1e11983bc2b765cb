// What a login runs before the client calls itself connected, against the stand-in: the switch to active
// first, the background queries after it, the server properties in full on the first login and as a delta
// with the stored hash on the next, and the read-receipt setting following the privacy answer.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "logged_in_fixture.h"
#include "orvalis/client/client_caches.h"
#include "orvalis/persistence/persistence_manager.h"
#include "velmora_test/chat_server/digest_service.h"
#include "velmora_test/chat_server/login_service.h"
#include "velmora_test/chat_server/usync_directory.h"
#include "zadazi/store/ab_props.h"

namespace orvalis::client {
namespace {

namespace cs = velmora_test::chat_server;
using namespace std::chrono_literals;
using testing::LoggedIn;

// The client's state is written by its own tasks after the server answered: wait, bounded, for it.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

struct PostLogin : ::testing::Test {
  std::shared_ptr<cs::LoginService> service = cs::LoginService::create();
  PostLogin() { service->set_offline_marker(true); }
  cs::Options options() {
    cs::Options o;
    o.login_service = service;
    return o;
  }
  // The pre-key digest and the own device lists, which the background queries wait for with the others.
  std::shared_ptr<cs::PreKeyService> prekeys = std::make_shared<cs::PreKeyService>();
  std::shared_ptr<cs::DigestService> digest = std::make_shared<cs::DigestService>(prekeys);
  std::shared_ptr<cs::UsyncDirectory> directory = std::make_shared<cs::UsyncDirectory>();
  void serve(LoggedIn& l) {
    prekeys->install(*l.server);
    digest->install(*l.server);
    directory->install(*l.server);
  }
  static std::vector<std::string> namespaces(const std::vector<cs::LoginQuery>& queries) {
    std::vector<std::string> out;
    for (const auto& q : queries) out.push_back(q.xmlns);
    return out;
  }
};

TEST_F(PostLogin, ActiveFirstThenQueriesAndConnected) {
  service->set_props({{"865", "86400"}, {"909", "2"}, {"9435", "1"}, {"123456", "dropped"}}, "h1");
  service->set_privacy({{"last", "all"}, {"readreceipts", "none"}});
  service->set_blocklist({"15550001111@s.whatsapp.net"});
  LoggedIn l(options());
  serve(l);
  ASSERT_TRUE(l.start());
  ASSERT_TRUE(service->wait_queries(4, 10s));
  auto queries = service->queries();
  ASSERT_GE(queries.size(), 4u);
  // The switch to active comes before anything else, and Connected only after it.
  EXPECT_EQ(queries[0].xmlns, "passive");
  EXPECT_EQ(queries[0].detail, "active");
  const auto names = namespaces(queries);
  std::vector<std::string> rest(names.begin() + 1, names.begin() + 4);
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(rest, (std::vector<std::string>{"abt", "blocklist", "privacy"}));
  for (const auto& q : queries)
    if (q.xmlns == "abt") {
      EXPECT_EQ(q.detail, "") << "the first fetch of a run is a full one";
    }

  auto& pm = l.rig->client->persistence();
  ASSERT_TRUE(eventually([&] { return pm.device_snapshot()->row.props_hash == std::optional<std::string>("h1"); }));
  ASSERT_TRUE(eventually([&] { return pm.device_snapshot()->row.read_receipts_disabled; }));
  EXPECT_TRUE(pm.device_snapshot()->row.lid_migrated);
  EXPECT_EQ(pm.device_snapshot()->row.login_counter, 1u);
  auto props = l.rig->client->caches().ab_props();
  EXPECT_TRUE(props->has_full_set());
  EXPECT_EQ(l.rig->run(props->get_int(865, 604800)), 86400);
  EXPECT_EQ(l.rig->run(props->get_value(123456)), std::nullopt);
}

TEST_F(PostLogin, SecondLoginAsksForADeltaWithTheStoredHash) {
  service->set_props({{"865", "86400"}, {"909", "2"}}, "h1");
  service->set_delta({{"909", "7"}});
  service->set_privacy({{"readreceipts", "contacts"}});
  LoggedIn l(options());
  serve(l);
  ASSERT_TRUE(l.start());
  auto& pm = l.rig->client->persistence();
  ASSERT_TRUE(eventually([&] { return pm.device_snapshot()->row.props_hash == std::optional<std::string>("h1"); }));
  EXPECT_FALSE(pm.device_snapshot()->row.read_receipts_disabled);

  (void)l.rig->runtime->block_on(l.rig->client->reconnect());
  ASSERT_NE(l.events->wait_for(EventType::Connected, 10s, 1), nullptr);
  ASSERT_TRUE(service->wait_queries(8, 10s));
  std::vector<cs::LoginQuery> second;
  const auto first_connection = service->queries().front().connection;
  for (const auto& q : service->queries())
    if (q.connection != first_connection) second.push_back(q);
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(second.front().xmlns, "passive");
  const auto abt = std::find_if(second.begin(), second.end(), [](const auto& q) { return q.xmlns == "abt"; });
  ASSERT_NE(abt, second.end());
  EXPECT_EQ(abt->detail, "h1");
  auto props = l.rig->client->caches().ab_props();
  ASSERT_TRUE(eventually([&] { return l.rig->run(props->get_int(909)) == 7; }));
  EXPECT_EQ(l.rig->run(props->get_int(865)), 86400) << "a delta keeps what it does not name";
  EXPECT_EQ(pm.device_snapshot()->row.login_counter, 2u);
}

TEST_F(PostLogin, RefusedQueriesStillLetTheClientConnect) {
  service->refuse("passive", 1, 500);
  service->refuse("abt", 1, 500);
  service->refuse("privacy", 1, 500);
  service->set_offline_marker(false);
  cs::Options o = options();
  // The backlog's end comes from the service on its own here, the switch to active having failed.
  o.on_established = [](cs::Exchange& ex, const cs::ClientPayloadReport&) {
    (void)ex.send(cs::Node("ib", {}, cs::Node::Children{cs::Node("offline", {{"count", std::string("0")}})}));
  };
  LoggedIn l(std::move(o));
  serve(l);
  ASSERT_TRUE(l.start());
  ASSERT_TRUE(service->wait_queries(4, 10s));
  auto props = l.rig->client->caches().ab_props();
  EXPECT_FALSE(props->has_full_set());
  EXPECT_EQ(l.rig->client->persistence().device_snapshot()->row.props_hash, std::nullopt);
}

}  // namespace
}  // namespace orvalis::client
