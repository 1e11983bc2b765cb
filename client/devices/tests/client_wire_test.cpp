// The registry inside a real client, logged in to the stand-in on loopback over a real store file: a
// contact's device list fetched by user sync and verified, a device notification routed by the client's
// run loop into the registry with its event, and a contact's new identity raised as its event.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "orvalis/client/client.h"
#include "orvalis/client/client_event.h"
#include "orvalis/client/devices_link.h"
#include "orvalis/client/event_bus.h"
#include "orvalis/client/run_loop.h"
#include "orvalis/http/http_client.h"
#include "orvalis/persistence/device_command.h"
#include "orvalis/persistence/persistence_manager.h"
#include "signing_phone.h"
#include "velmora_test/chat_server/chat_server.h"
#include "velmora_test/chat_server/usync_directory.h"
#include "velmora_test/protocol_store_file.h"
#include "velmora_test/transport_dial.h"
#include "zadazi/libsignal/protocol/address.h"
#include "zadazi/runtime/asio_runtime.h"

namespace orvalis::devices::testing {
namespace {

using namespace std::chrono_literals;
namespace cs = velmora_test::chat_server;
using client::ClientEvent;
using client::EventType;
using zadazi::binary::Jid;
using zadazi::binary::JidServer;

Jid pn(std::string_view user, std::uint16_t device = 0) { return Jid(user, JidServer::Pn, 0, device); }

class Events final : public client::EventHandler {
 public:
  void handle_event(const std::shared_ptr<const ClientEvent>& e) override {
    std::lock_guard lock(mutex_);
    events_.push_back(e);
    cv_.notify_all();
  }
  std::shared_ptr<const ClientEvent> wait_for(EventType type, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    std::shared_ptr<const ClientEvent> found;
    cv_.wait_for(lock, limit, [&] {
      for (const auto& e : events_)
        if (e->type == type) found = e;
      return found != nullptr;
    });
    return found;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<const ClientEvent>> events_;
};

class NoHttp final : public http::HttpClient {
 public:
  zadazi::runtime::Task<std::expected<http::HttpResponse, http::HttpError>> execute(http::HttpRequest) override {
    co_return std::unexpected(http::HttpError{"no network in this test"});
  }
};

struct Online : ::testing::Test {
  std::shared_ptr<zadazi::runtime::AsioRuntime> rt =
      *zadazi::runtime::AsioRuntime::start({.worker_threads = 2, .blocking_threads = 2});
  std::unique_ptr<cs::ChatServer> server;
  std::shared_ptr<cs::UsyncDirectory> directory = std::make_shared<cs::UsyncDirectory>();
  velmora_test::ProtocolStoreFile file;
  std::shared_ptr<store::Backend> backend;
  std::shared_ptr<client::Client> client;
  std::shared_ptr<Events> events = std::make_shared<Events>();
  client::SubscriptionHandle subscription;
  std::future<client::RunExit> running;
  Account alice;

  template <typename T>
  T run(zadazi::runtime::Task<T> task) {
    auto r = rt->block_on(std::move(task));
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }

  void SetUp() override {
    auto s = cs::ChatServer::start({});
    ASSERT_TRUE(s.has_value());
    server = std::move(*s);
    directory->set("111", {{{0, {}, false}, {3, 3u, false}}, alice.sign_list(5, 3, {3}), "900"});
    directory->install(*server);

    backend = file.open(rt, [this](auto task) { return rt->block_on(std::move(task)); });
    ASSERT_NE(backend, nullptr);
    auto pm = rt->block_on(persistence::PersistenceManager::open(backend, *rt));
    ASSERT_TRUE(pm && *pm);
    ASSERT_TRUE(rt->block_on((**pm)->process_device_command(persistence::cmd::SetPn{pn("15551230000", 7)})));
    // The contact's identity, as the Signal store holds it once a session exists.
    zadazi::libsignal::core::ProtocolAddress address(0);
    address.assign_jid(pn("111"));
    ASSERT_TRUE(run(backend->identity_write(address.text(), alice.key())).has_value());

    client::ClientOptions options;
    options.override_version = client::kBuiltInClientVersion;
    options.trust_root = client::TrustRoot{server->root_public_key(), server->root_serial()};
    client::ClientServices services{rt, **pm, velmora_test::transport_factory(server->url()),
                                    std::make_shared<NoHttp>(), backend};
    client = client::Client::create(std::move(services), std::move(options));
    subscription = client->event_bus_ptr()->subscribe_handle(client::EventMask::all(), events);

    auto promise = std::make_shared<std::promise<client::RunExit>>();
    running = promise->get_future();
    rt->spawn_detached([](std::shared_ptr<client::Client> c,
                          std::shared_ptr<std::promise<client::RunExit>> p) -> zadazi::runtime::Task<void> {
      p->set_value(co_await c->run());
    }(client, promise));
    ASSERT_TRUE(events->wait_for(EventType::Connected, 10s));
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

  std::optional<std::vector<Jid>> registry_devices(const Jid& user) {
    return run(client::client_devices(*client)->registry->get_devices_from_registry(user));
  }
};

TEST_F(Online, ContactDevicesByUsyncThenNotificationsAndIdentityChange) {
  ASSERT_NE(client::client_devices(*client), nullptr);
  auto fetched = run(client::get_user_devices(*client, {pn("111")}));
  ASSERT_TRUE(fetched.has_value()) << fetched.error().alternate();
  EXPECT_EQ(*fetched, (std::vector<Jid>{pn("111"), pn("111", 3)}));
  EXPECT_EQ(directory->queries(), 1);
  // Learned LID: the list is stored under it.
  EXPECT_TRUE(run(backend->get_device_list("900")).value().has_value());

  // The phone links device 5 and signs a new list; the server tells the client.
  const auto signed_list = alice.sign_list(5, 5, {3, 5});
  auto conn = server->wait_connection(0, 5s);
  ASSERT_TRUE(conn);
  cs::Node add(
      "notification",
      {{"type", std::string("devices")},
       {"from", cs::Address{"111", "s.whatsapp.net"}},
       {"id", std::string("dn-1")},
       {"t", std::string("1700000100")}},
      cs::Node::Children{cs::Node(
          "add", {},
          cs::Node::Children{
              cs::Node("device", {{"jid", cs::Address{"111", "s.whatsapp.net", 5}}, {"key-index", std::string("5")}}),
              cs::Node("key-index-list", {{"ts", std::string("1700000100")}}, cs::Bytes(signed_list))})});
  ASSERT_TRUE(conn->send(add).ok);
  auto notified = events->wait_for(EventType::DeviceListNotification, 10s);
  ASSERT_TRUE(notified);
  const auto* payload = notified->get<client::DeviceListNotificationEvent>();
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(payload->from, pn("111"));
  EXPECT_EQ(payload->operation, client::DeviceListNotificationEvent::Operation::Add);
  EXPECT_EQ(payload->devices, (std::vector<client::DeviceListNotificationEvent::Device>{{5, 5u}}));
  EXPECT_EQ(registry_devices(pn("111")), (std::vector<Jid>{pn("111"), pn("111", 3), pn("111", 5)}));
  EXPECT_TRUE(conn->expect(cs::match("ack", {{"id", "dn-1"}}), 5s).has_value());

  // A list signed by another key does not change the registry.
  Account mallory;
  cs::Node forged = add;
  std::get<cs::Node::Children>(std::get<cs::Node::Children>(forged.content)[0].content)[1].content =
      cs::Bytes(mallory.sign_list(5, 6, {3, 5, 6}));
  std::get<cs::Node::Children>(std::get<cs::Node::Children>(forged.content)[0].content)[0].attrs = {
      {"jid", cs::Address{"111", "s.whatsapp.net", 6}}, {"key-index", std::string("6")}};
  forged.attrs[2].second = std::string("dn-2");
  ASSERT_TRUE(conn->send(forged).ok);
  ASSERT_TRUE(conn->expect(cs::match("ack", {{"id", "dn-2"}}), 5s).has_value());
  EXPECT_EQ(registry_devices(pn("111")), (std::vector<Jid>{pn("111"), pn("111", 3), pn("111", 5)}));

  // The contact reinstalled: a new primary identity is seen, the list is forgotten and the event raised.
  Account reinstalled;
  EXPECT_TRUE(run(client::client_devices(*client)->changes->observe_primary_identity(pn("111"), reinstalled.key())));
  auto changed = events->wait_for(EventType::DeviceIdentityChange, 10s);
  ASSERT_TRUE(changed);
  const auto* identity = changed->get<client::DeviceIdentityChangeEvent>();
  ASSERT_NE(identity, nullptr);
  EXPECT_EQ(identity->user, pn("111"));
  EXPECT_EQ(identity->previous, alice.key());
  EXPECT_EQ(identity->current, reinstalled.key());
  EXPECT_FALSE(run(backend->get_device_list("900")).value().has_value());
  EXPECT_FALSE(registry_devices(pn("111")).has_value());
}

}  // namespace
}  // namespace orvalis::devices::testing
