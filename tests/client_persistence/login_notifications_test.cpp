// The account's own notifications and the ib children, pushed by the stand-in to a client over a real keyed
// store file: the acknowledgement, the client's events, and what the device record holds once the client
// has been closed and opened again over the same file.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "client_run.h"
#include "orvalis/client/devices_link.h"
#include "orvalis/core/event_bus.h"
#include "orvalis/core/lifecycle.h"
#include "orvalis/devices/device_registry.h"
#include "platform/log/testing.h"
#include "velmora_test/chat_server/digest_service.h"
#include "velmora_test/chat_server/dirty_service.h"
#include "velmora_test/chat_server/login_service.h"
#include "velmora_test/chat_server/usync_directory.h"

namespace orvalis::client {
namespace {

namespace cs = velmora_test::chat_server;
using namespace std::chrono_literals;

constexpr std::chrono::seconds kArrival{60};
// Past 2^32: a 32-bit column or field would wrap it.
constexpr std::int64_t kLateSeconds = 5'000'000'000;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = kArrival) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

class Events final : public EventHandler {
 public:
  void handle_event(const std::shared_ptr<const ClientEvent>& e) override {
    std::lock_guard lock(mutex_);
    events_.push_back(e);
  }
  std::vector<std::shared_ptr<const ClientEvent>> of(EventType type) const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<const ClientEvent>> out;
    for (const auto& e : events_)
      if (e->type == type) out.push_back(e);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<const ClientEvent>> events_;
};

cs::Address pn(std::string user, std::uint16_t device = 0) { return cs::Address{std::move(user), "s.whatsapp.net", device}; }

struct OwnNotices : testing::LoggedInRig {
  std::shared_ptr<cs::DirtyService> dirty = std::make_shared<cs::DirtyService>();
  std::shared_ptr<cs::UsyncDirectory> directory;  // installed when a test sets it before SetUp
  std::shared_ptr<cs::PreKeyService> prekeys;     // likewise, with its digest
  std::shared_ptr<cs::DigestService> digest;
  std::function<void()> before_run;               // between opening the store file and the client's run
  std::shared_ptr<Events> events = std::make_shared<Events>();
  SubscriptionHandle subscription;
  std::shared_ptr<cs::Connection> conn;
  std::size_t connections = 0;

  void SetUp() override {
    device_registry = true;
    cs::Options options;
    options.expect.kind = cs::PayloadExpectations::Kind::Login;
    options.expect.username = 15551230000;
    options.expect.device = 7;
    // The backlog ends right after the switch to active, so each login is ready at once.
    options.login_service = cs::LoginService::create();
    options.login_service->set_offline_marker(true);
    auto s = cs::ChatServer::start(std::move(options));
    ASSERT_TRUE(s.has_value());
    server = std::move(*s);
    dirty->install(*server);
    if (directory) directory->install(*server);
    if (prekeys) {
      prekeys->install(*server);
      digest = std::make_shared<cs::DigestService>(prekeys);
      digest->install(*server);
    }
    ASSERT_NO_FATAL_FAILURE(login());
  }
  void TearDown() override {
    subscription.unsubscribe();
    LoggedInRig::TearDown();
  }
  // One run of the client over the store file, logged in and ready.
  void login() {
    start_client();
    if (before_run) before_run();
    subscription = run->client->event_bus_ptr()->subscribe_handle(EventMask::all(), events);
    run_client();
    conn = server->wait_connection(connections++, kArrival);
    ASSERT_TRUE(conn && conn->wait_established(kArrival));
    ASSERT_TRUE(eventually([&] { return run->client->lifecycle().readiness() == Readiness::Ready; }));
  }
  // The client closed and opened again over the same file.
  void reopen() {
    subscription.unsubscribe();
    stop_client();
    login();
  }
  const store::Device& row() { return run->pm->device_snapshot()->row; }
  std::optional<zadazi::store::DeviceListRecord> own_list() {
    auto* link = client_devices(*run->client);
    if (link == nullptr) return std::nullopt;
    return rt->block_on(link->registry->load_user_device_record("15551230000")).value_or(std::nullopt);
  }
  bool acked(const std::string& id) { return conn->expect(cs::match("ack", {{"id", id}}), kArrival).has_value(); }
};

TEST_F(OwnNotices, AccountSyncStoresThePushNameAndTheOwnDeviceListWithAFull64BitTime) {
  cs::Node devices("devices", {{"dhash", std::string("2:abc")}},
                   cs::Node::Children{cs::Node("device", {{"jid", pn("15551230000")}}),
                                      cs::Node("device", {{"jid", pn("15551230000", 7)}, {"key-index", std::string("3")}}),
                                      cs::Node("device", {{"jid", pn("15551230000", 99)}, {"key-index", std::string("4")}}),
                                      cs::Node("device", {{"key-index", std::string("5")}})});
  // Only the first "devices" child counts.
  cs::Node second("devices", {}, cs::Node::Children{cs::Node("device", {{"jid", pn("15551230000", 12)}})});
  ASSERT_TRUE(conn->send(cs::Node("notification",
                                  {{"id", std::string("as-1")},
                                   {"type", std::string("account_sync")},
                                   {"from", pn("15551230000")},
                                   {"pushname", std::string("Ada on the phone")},
                                   {"t", std::to_string(kLateSeconds)}},
                                  cs::Node::Children{devices, second}))
                  .ok);
  ASSERT_TRUE(acked("as-1"));
  ASSERT_TRUE(eventually([&] { return !events->of(EventType::SelfPushNameUpdated).empty(); }));
  ASSERT_TRUE(eventually([&] { return own_list().has_value(); }));

  reopen();
  EXPECT_EQ(row().push_name, "Ada on the phone");
  const auto list = own_list();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->timestamp, kLateSeconds);
  EXPECT_EQ(list->phash, std::optional<std::string>("2:abc"));
  ASSERT_EQ(list->devices.size(), 3u);
  EXPECT_EQ(list->devices[0], (zadazi::store::DeviceInfo{0, std::nullopt, false}));
  EXPECT_EQ(list->devices[1], (zadazi::store::DeviceInfo{7, 3u, false}));
  EXPECT_EQ(list->devices[2], (zadazi::store::DeviceInfo{99, 4u, true})) << "device 99 is a hosted one";
}

TEST_F(OwnNotices, AnotherAccountsDeviceListIsAcknowledgedAndNotStored) {
  ASSERT_TRUE(conn->send(cs::Node("notification",
                                  {{"id", std::string("as-2")}, {"type", std::string("account_sync")}, {"from", pn("15559990000")}},
                                  cs::Node::Children{cs::Node("devices", {}, cs::Node::Children{cs::Node(
                                                                                 "device", {{"jid", pn("15559990000", 3)}})})}))
                  .ok);
  ASSERT_TRUE(acked("as-2"));
  // The next stanza on the same connection is handled after this one's acknowledgement.
  ASSERT_TRUE(conn->send(cs::Node("notification", {{"id", std::string("as-3")},
                                                    {"type", std::string("account_sync")},
                                                    {"from", pn("15551230000")},
                                                    {"pushname", std::string("Ada again")}}))
                  .ok);
  ASSERT_TRUE(acked("as-3"));
  ASSERT_TRUE(eventually([&] { return row().push_name == "Ada again"; }));
  EXPECT_FALSE(own_list().has_value());
  auto* link = client_devices(*run->client);
  ASSERT_NE(link, nullptr);
  EXPECT_FALSE(rt->block_on(link->registry->load_user_device_record("15559990000")).value_or(std::nullopt));
}

// A notice of a nearer deadline never moves the one held later, whatever the three-day floor says; the
// routing info of the same stanza is offered in the next connection's pre-intro.
TEST_F(OwnNotices, ClientExpirationKeepsTheEarlierDeadlineAndEdgeRoutingIsOfferedOnTheNextConnect) {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  const std::array<std::uint32_t, 3> build{row().app_version_primary, row().app_version_secondary,
                                           row().app_version_tertiary};
  const store::ServerClientExpiration held{now + 86'400, build};
  {
    persistence::DeviceCommand command = persistence::cmd::SetServerClientExpiration{held};
    ASSERT_TRUE(rt->block_on(run->pm->process_device_command(std::move(command))));
  }
  const cs::Bytes routing{0x08, 0x02, 0x10, 0x05};
  ASSERT_TRUE(conn->send(cs::Node("ib", {},
                                  cs::Node::Children{
                                      cs::Node("client_expiration", {{"t", std::to_string(now + 60)}}),
                                      cs::Node("edge_routing", {}, cs::Node::Children{cs::Node("routing_info", {}, routing)}),
                                  }))
                  .ok);
  // The routing info is stored after the expiration child was applied.
  ASSERT_TRUE(eventually([&] { return row().edge_routing_info.has_value(); }));
  EXPECT_EQ(row().server_client_expiration, held);

  reopen();
  EXPECT_EQ(row().server_client_expiration, held);
  const auto info = conn->info();
  ASSERT_TRUE(info.routing_info.has_value());
  EXPECT_EQ(*info.routing_info, routing);

  // A later notice with a deadline further away than the one held changes nothing either.
  ASSERT_TRUE(conn->send(cs::Node("ib", {}, cs::Node::Children{cs::Node("client_expiration", {{"t", std::to_string(kLateSeconds)}}),
                                                               cs::Node("edge_routing", {}, cs::Node::Children{cs::Node("routing_info", {}, cs::Bytes{1})})}))
                  .ok);
  ASSERT_TRUE(eventually([&] { return row().edge_routing_info && row().edge_routing_info->size() == 1; }));
  EXPECT_EQ(row().server_client_expiration, held);

  // Withdrawn: the record no longer holds one.
  ASSERT_TRUE(conn->send(cs::Node("ib", {}, cs::Node::Children{cs::Node("client_expiration")})).ok);
  ASSERT_TRUE(eventually([&] { return !row().server_client_expiration.has_value(); }));
}

TEST_F(OwnNotices, DirtyBitsAreCleanedWithTheirTypeAndTimestamp) {
  ASSERT_TRUE(conn->send(cs::Node("ib", {},
                                  cs::Node::Children{
                                      cs::Node("dirty", {{"type", std::string("account_sync")}, {"timestamp", std::string("1700000000")}}),
                                      cs::Node("dirty", {{"type", std::string("foo")}}),
                                      cs::Node("dirty", {{"type", std::string("bar")}, {"timestamp", std::string("-5")}}),
                                      cs::Node("dirty"),
                                  }))
                  .ok);
  ASSERT_TRUE(conn->send(cs::Node("ib", {}, cs::Node::Children{cs::Node("dirty", {{"type", std::string("zzz")}})})).ok);
  ASSERT_TRUE(dirty->wait_cleans(3, kArrival));
  auto cleans = dirty->cleans();
  std::sort(cleans.begin(), cleans.end(), [](const auto& a, const auto& b) { return a.type < b.type; });
  ASSERT_EQ(cleans.size(), 3u) << "an invalid timestamp and a missing type start no clean";
  EXPECT_EQ(cleans[0].type, std::optional<std::string>("account_sync"));
  EXPECT_EQ(cleans[0].timestamp, std::optional<std::string>("1700000000"));
  EXPECT_EQ(cleans[1].type, std::optional<std::string>("foo"));
  EXPECT_EQ(cleans[1].timestamp, std::nullopt);
  EXPECT_EQ(cleans[2].type, std::optional<std::string>("zzz"));
}

// The server retires the adv secret: a notice without its child changes nothing, one with it rotates the
// secret, and the new one is what the record holds after a reopen.
TEST_F(OwnNotices, CompanionRegistrationRefreshRotatesTheAdvSecret) {
  const auto before = row().adv_secret_key;
  ASSERT_TRUE(conn->send(cs::Node("notification", {{"id", std::string("cr-1")}, {"type", std::string("companion_reg_refresh")}, {"from", pn("")}},
                                  cs::Node::Children{cs::Node("something_else")}))
                  .ok);
  ASSERT_TRUE(acked("cr-1"));
  EXPECT_EQ(row().adv_secret_key, before);
  ASSERT_TRUE(conn->send(cs::Node("notification", {{"id", std::string("cr-2")}, {"type", std::string("companion_reg_refresh")}, {"from", pn("")}},
                                  cs::Node::Children{cs::Node("companion_reg_refresh")}))
                  .ok);
  ASSERT_TRUE(acked("cr-2"));
  ASSERT_TRUE(eventually([&] { return !(row().adv_secret_key == before); }));
  const auto rotated = row().adv_secret_key;
  reopen();
  EXPECT_EQ(row().adv_secret_key, rotated);
}

struct OwnDevicesAtLogin : OwnNotices {
  void SetUp() override {
    directory = std::make_shared<cs::UsyncDirectory>();
    directory->set("15551230000", cs::UsyncAccount{{{0, std::nullopt, false}}, {}, {}});
    OwnNotices::SetUp();
  }
};

// Each login asks for the account's own devices again, and the registry keeps what the service answered.
TEST_F(OwnDevicesAtLogin, EachLoginResyncsTheOwnDeviceList) {
  ASSERT_TRUE(eventually([&] { return own_list().has_value(); }));
  EXPECT_EQ(own_list()->devices, (std::vector<zadazi::store::DeviceInfo>{{0, std::nullopt, false}}));
  reopen();
  ASSERT_TRUE(eventually([&] { return directory->asked().size() >= 2; }));
  for (const auto& users : directory->asked()) EXPECT_EQ(users, (std::vector<std::string>{"15551230000@s.whatsapp.net"}));
}

struct DigestAtLogin : OwnNotices {
  platform::log::testing::CapturingLogger logger;
  std::optional<platform::log::testing::ScopedLogger> log_scope;
  std::vector<std::string> lines;

  void SetUp() override {
    log_scope.emplace(&logger, platform::log::Level::Debug);
    prekeys = std::make_shared<cs::PreKeyService>();
    // The record says the server holds the keys, so only the digest can start an upload.
    before_run = [this] {
      ASSERT_TRUE(rt->block_on(run->pm->modify([](persistence::DeviceRecord& d) { d.row.server_has_prekeys = true; })));
    };
    OwnNotices::SetUp();
  }
  bool logged(std::string_view text) {
    for (auto& r : logger.take())
      if (r.target == "orvalis::prekeys") lines.push_back(r.message);
    return std::find(lines.begin(), lines.end(), text) != lines.end();
  }
};

// A server without a record of the device gets a forced upload; the next login's digest of that upload
// matches the local keys, and nothing more is uploaded.
TEST_F(DigestAtLogin, ANotFoundDigestForcesAnUploadAndTheNextLoginValidates) {
  ASSERT_TRUE(prekeys->wait_uploads(1, kArrival));
  EXPECT_GE(digest->queries(), 1);
  EXPECT_EQ(prekeys->count_queries(), 0) << "the upload after a not-found digest asks no count";
  ASSERT_TRUE(eventually([&] { return logged("digestKey: no record found for current user, re-uploading"); }));
  // The client has taken the server's answer before it is closed.
  ASSERT_TRUE(eventually([&] { return logged("Pre-key upload succeeded"); })) << ::testing::PrintToString(lines);

  reopen();
  ASSERT_TRUE(eventually([&] { return logged("digestKey: key bundle validation successful"); }))
      << ::testing::PrintToString(lines);
  EXPECT_EQ(prekeys->uploads().size(), 1u);
  EXPECT_EQ(digest->queries(), 2);
}

}  // namespace
}  // namespace orvalis::client
