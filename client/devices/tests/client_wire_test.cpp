// The registry inside a real client, logged in to the stand-in on loopback over a real store file: a
// contact's device list fetched by user sync and verified, a device notification routed by the client's
// run loop into the registry with its event, and a contact's new identity raised as its event.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "orvalis/client/client.h"
#include "orvalis/client/client_builder.h"
#include "orvalis/client/client_caches.h"
#include "orvalis/client/client_signal_operations.h"
#include "orvalis/client/devices_link.h"
#include "orvalis/client/handler_hooks.h"
#include "orvalis/client/offline_sync.h"
#include "orvalis/client/prekeys_link.h"
#include "orvalis/client/privacy_settings.h"
#include "orvalis/client/routing_state.h"
#include "orvalis/client/run_loop.h"
#include "orvalis/client/session_establishment.h"
#include "orvalis/core/client_event.h"
#include "orvalis/core/event_bus.h"
#include "orvalis/http/http_client.h"
#include "orvalis/persistence/device_command.h"
#include "orvalis/persistence/persistence_manager.h"
#include "orvalis/persistence/signal_adapter.h"
#include "orvalis/requests/notification_scope.h"
#include "signing_phone.h"
#include "velmora_test/chat_server/chat_server.h"
#include "velmora_test/chat_server/prekey_service.h"
#include "velmora_test/chat_server/usync_directory.h"
#include "velmora_test/protocol_store_file.h"
#include "velmora_test/transport_dial.h"
#include "zadazi/crypto/encoding.h"
#include "zadazi/crypto/random.h"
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
  std::vector<std::shared_ptr<const ClientEvent>> all(EventType type) {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<const ClientEvent>> out;
    for (const auto& e : events_)
      if (e->type == type) out.push_back(e);
    return out;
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
    client::ClientBuilder builder;
    builder.runtime(rt)
        .persistence_manager(**pm)
        .transport_factory(velmora_test::transport_factory(server->url()))
        .http_client(std::make_shared<NoHttp>())
        .device_registry(true)
        .options(std::move(options));
    auto built = builder.build();
    ASSERT_TRUE(built.has_value());
    client = std::move(*built);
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

  // The contact's answer as the service gives it once the pair is known: its primary and companion 3.
  zadazi::iq::DeviceListResponse paired_answer() const {
    zadazi::iq::DeviceListResponse response;
    response.users.push_back(
        {pn("111"), {{0, std::nullopt, false}, {3, 3u, false}}, std::nullopt, alice.sign_list(5, 3, {3})});
    response.lid_pairs.push_back({"111", "900"});
    return response;
  }
  std::optional<std::vector<Jid>> registry_devices(const Jid& user) {
    return run(client::client_devices(*client)->registry->get_devices_from_registry(user));
  }
  // The identity change raised for `user`, with the keys it must carry.
  void expect_identity_change(const Jid& user, const IdentityKey& previous, const IdentityKey& current) {
    auto changed = events->wait_for(EventType::DeviceIdentityChange, 10s);
    ASSERT_TRUE(changed);
    const auto* identity = changed->get<client::DeviceIdentityChangeEvent>();
    ASSERT_NE(identity, nullptr);
    EXPECT_EQ(identity->user, user);
    EXPECT_EQ(identity->previous, previous);
    EXPECT_EQ(identity->current, current);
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
  expect_identity_change(pn("111"), alice.key(), reinstalled.key());
  EXPECT_FALSE(run(backend->get_device_list("900")).value().has_value());
  EXPECT_FALSE(registry_devices(pn("111")).has_value());
}

// A contact named only by the hash of its identity: known hashes queue the contact's LID for a sync while
// the offline backlog runs, once; an immediate sync fetches the list again and leaves the set.
TEST_F(Online, AnUpdateByContactHashSyncsTheContact) {
  ASSERT_TRUE(run(client::get_user_devices(*client, {pn("111")})).has_value());  // learns 111 <-> 900
  ASSERT_FALSE(client::offline_sync_done(*client));                              // the stand-in never ends the backlog
  auto* link = client::client_devices(*client);
  const auto hash_of = [](std::string_view user) {
    const std::uint32_t n = zadazi::store::contact_hash(user);
    const std::uint8_t bytes[] = {static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
                                  static_cast<std::uint8_t>(n)};
    return zadazi::crypto::base64_encode(bytes);
  };
  auto conn = server->wait_connection(0, 5s);
  ASSERT_TRUE(conn);
  const auto update = [&](std::string id, std::optional<std::string> hash) {
    std::vector<std::pair<std::string, cs::Value>> op;
    if (hash) op.emplace_back("hash", *hash);
    cs::Node n("notification",
               {{"type", std::string("devices")},
                {"from", cs::Address{"111", "s.whatsapp.net"}},
                {"id", id},
                {"t", std::string("1700000200")}},
               cs::Node::Children{cs::Node("update", op)});
    ASSERT_TRUE(conn->send(n).ok);
    ASSERT_TRUE(conn->expect(cs::match("ack", {{"id", id}}), 5s).has_value());
  };
  struct Case {
    const char* name;
    std::optional<std::string> hash;
    std::vector<Jid> pending;
  };
  const Jid lid900("900", JidServer::Lid);
  const Case cases[] = {
      {"no hash", std::nullopt, {}},
      {"not three bytes", "AQI=", {}},
      {"unknown contact", hash_of("123456789"), {}},
      {"by the phone number's hash", hash_of("111"), {lid900}},
      {"again: queued once", hash_of("111"), {lid900}},
      {"by the LID's hash", hash_of("900"), {lid900}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    update("dh-" + std::to_string(++n), c.hash);
    EXPECT_EQ(link->pending->users(), c.pending);
  }
  EXPECT_EQ(directory->queries(), 1);

  // Right away: dropped, fetched again, and out of the set when done.
  client::trigger_device_sync(*client, pn("111", 3), false);
  for (int i = 0; i < 500 && (directory->queries() < 2 || link->pending->users().size() != 1); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(directory->queries(), 2);
  EXPECT_EQ(link->pending->users(), std::vector<Jid>{lid900});
  EXPECT_EQ(registry_devices(pn("111")), (std::vector<Jid>{pn("111"), pn("111", 3)}));
  EXPECT_EQ(link->pending->take_all(), std::vector<Jid>{lid900});
  EXPECT_TRUE(link->pending->users().empty());
}

// After the offline backlog the queued users are fetched again in one batch; a connection that ended first
// leaves them queued; a pairing learned later moves a list left under the phone number.
TEST_F(Online, QueuedSyncsAreFlushedAfterTheBacklog) {
  auto* link = client::client_devices(*client);
  ASSERT_NE(link, nullptr);
  client::trigger_device_sync(*client, pn("111", 3), true);
  ASSERT_EQ(link->pending->users(), std::vector<Jid>{pn("111")});

  auto retired = std::make_shared<client::NotificationScope>();
  retired->retire();
  client::spawn_pending_device_sync_flush(client, retired);
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(link->pending->users(), std::vector<Jid>{pn("111")});
  EXPECT_EQ(directory->queries(), 0);

  // A refused batch puts every user back for the next flush.
  client::trigger_device_sync(*client, Jid("222", JidServer::Pn), true);
  directory->refuse_next(1);
  client::spawn_pending_device_sync_flush(client, std::make_shared<client::NotificationScope>());
  for (int i = 0; i < 500 && directory->refusals_left() > 0; ++i) std::this_thread::sleep_for(10ms);
  for (int i = 0; i < 500 && link->pending->users().size() != 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(link->pending->users(), (std::vector<Jid>{pn("111"), Jid("222", JidServer::Pn)}));
  EXPECT_EQ(directory->queries(), 0);

  client::spawn_pending_device_sync_flush(client, std::make_shared<client::NotificationScope>());
  for (int i = 0; i < 500 && !registry_devices(pn("111")); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(directory->queries(), 1);
  EXPECT_TRUE(link->pending->users().empty());
  EXPECT_EQ(registry_devices(pn("111")), (std::vector<Jid>{pn("111"), pn("111", 3)}));

  // A row kept under a phone number follows the pairing once it is learned.
  store::DeviceListRecord left;
  left.user = store::share_text("333");
  left.devices = {{0, std::nullopt, false}, {4, 1u, false}};
  left.timestamp = 1700000000;
  ASSERT_TRUE(run(backend->update_device_list(left)).has_value());
  auto learned = run(link->mapping->add_lid_pn_mapping("950", "333", zadazi::store::LearningSource::Other, 1700000001));
  ASSERT_TRUE(learned.has_value()) << learned.error().alternate();
  EXPECT_FALSE(run(backend->get_device_list("333")).value().has_value());
  auto moved = run(backend->get_device_list("950")).value();
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->devices, left.devices);
}

// One request per call; a server refusal stays the request's error, an unreadable reply is a parse error.
TEST_F(Online, PrivacySettingsAreFetchedEachTime) {
  enum class Answer { Settings, Refusal, NoPrivacy };
  auto answer = std::make_shared<std::atomic<Answer>>(Answer::Settings);
  auto asked = std::make_shared<std::atomic<int>>(0);
  server->add_handler(cs::match_iq("get", "privacy"), [answer, asked](cs::Exchange& x, const cs::Node& request) {
    ++*asked;
    const cs::Node* privacy = request.child("privacy");
    EXPECT_NE(privacy, nullptr);
    switch (answer->load()) {
      case Answer::Settings:
        x.send(cs::iq_result(
            request,
            cs::Node::Children{cs::Node(
                "privacy", {},
                cs::Node::Children{
                    cs::Node("category", {{"name", std::string("last")}, {"value", std::string("contacts")}}),
                    cs::Node("category", {{"name", std::string("Online")}, {"value", std::string("all")}})})}));
        break;
      case Answer::Refusal:
        x.send(cs::iq_error(request, 500, "internal-server-error"));
        break;
      case Answer::NoPrivacy:
        x.send(cs::iq_result(request));
        break;
    }
    return cs::Handled::Consumed;
  });
  auto got = run(client::fetch_privacy_settings(*client));
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].category, zadazi::iq::PrivacyCategory(zadazi::iq::PrivacyCategoryName::Last));
  EXPECT_EQ((*got)[0].value, "contacts");
  EXPECT_EQ((*got)[1].category, zadazi::iq::PrivacyCategory(std::string("Online")));
  ASSERT_TRUE(run(client::fetch_privacy_settings(*client)).has_value());
  EXPECT_EQ(asked->load(), 2);

  answer->store(Answer::Refusal);
  auto refused = run(client::fetch_privacy_settings(*client));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), client::IqError::Kind::ServerError);
  answer->store(Answer::NoPrivacy);
  auto unreadable = run(client::fetch_privacy_settings(*client));
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().kind(), client::IqError::Kind::ParseError);
  EXPECT_EQ(asked->load(), 4);
}

// The registry journals in the client's topology, the one its LID-PN cache writes to, so a mapping learned
// anywhere in the client is a change that a device-list answer in flight sees.
TEST_F(Online, TheRegistryKeepsTheClientsTopology) {
  auto* link = client::client_devices(*client);
  ASSERT_NE(link, nullptr);
  const auto& shared = client->caches().topology();
  const auto hash = [](std::string_view user) {
    const std::string_view users[] = {user};
    return zadazi::store::topology_key_hashes(users);
  };
  const std::uint64_t v0 = shared->version();
  EXPECT_EQ(link->topology->version(), v0);
  auto learned = run(link->mapping->add_lid_pn_mapping("950", "333", zadazi::store::LearningSource::Other, 1700000000));
  ASSERT_TRUE(learned.has_value()) << learned.error().alternate();
  EXPECT_GT(link->topology->version(), v0);
  EXPECT_FALSE(link->topology->unchanged_since(v0, hash("333")));
  EXPECT_FALSE(link->topology->unchanged_since(v0, hash("950")));
  EXPECT_TRUE(link->topology->unchanged_since(v0, hash("111")));

  // The registry's own writes land in the client's journal.
  const std::uint64_t v1 = shared->version();
  ASSERT_TRUE(run(client::get_user_devices(*client, {pn("111")})).has_value());
  EXPECT_TRUE(shared->changed_since(v1, hash("900")));
  // And its records live in the client's device-list cache.
  auto cached = run(shared->cached_device_list("900"));
  ASSERT_NE(cached, nullptr);
  EXPECT_EQ(cached->devices.size(), 2u);

  // The send path's fan-out over the client's registry: the contact's devices, no own list known.
  auto fanout = run(link->dm->resolve_dm_devices({std::nullopt, pn("111"), pn("111"), pn("15551230000", 7), false}));
  ASSERT_TRUE(fanout.has_value()) << fanout.error().alternate();
  EXPECT_EQ((*fanout)->devices, (std::vector<Jid>{pn("111"), pn("111", 3)}));
  EXPECT_EQ((*fanout)->own_count, 0u);
}

// A paired contact with a stored list: the ordinary sync enters the client's own Signal maintenance, and
// releases it, so the next sync can enter it again.
TEST_F(Online, TheOrdinarySyncRunsInsideTheClientsSignalMaintenance) {
  ASSERT_TRUE(run(client::get_user_devices(*client, {pn("111")})).has_value());  // stored under the LID
  auto* link = client::client_devices(*client);
  ASSERT_NE(link, nullptr);
  const zadazi::iq::DeviceListResponse response = paired_answer();

  devices::OrdinaryDeviceSyncRequest pending;
  pending.response = response;
  pending.pending_error = zadazi::base::make_error("an earlier fetch failed");
  auto refused = run(link->sync->run_ordinary_device_sync(std::move(pending)));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "an earlier fetch failed");

  for (int i = 0; i < 2; ++i) {
    devices::OrdinaryDeviceSyncRequest request;
    request.response = response;
    auto outcome = run(link->sync->run_ordinary_device_sync(std::move(request)));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().alternate();
    ASSERT_TRUE(outcome->has_value());
    EXPECT_EQ(**outcome, (std::vector<Jid>{pn("111"), pn("111", 3)}));
  }
}

// The owned ADV sync in a live client: its own maintenance each run, entered and released; the dispatch
// hands an answer without hosted devices to the ordinary sync; and an identity change reaches the send
// path's token re-issue once it is installed.
TEST_F(Online, OwnedSyncsInsideALiveClient) {
  ASSERT_TRUE(run(client::get_user_devices(*client, {pn("111")})).has_value());
  auto* link = client::client_devices(*client);
  ASSERT_NE(link, nullptr);
  const zadazi::iq::DeviceListResponse response = paired_answer();
  for (int i = 0; i < 2; ++i) {
    auto outcome = run(link->sync->run_owned_adv_device_sync(response, devices::DeviceSyncMode::Strict, std::nullopt,
                                                             {}, {}, std::nullopt, std::nullopt));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().alternate();
    ASSERT_TRUE(outcome->has_value());
    EXPECT_EQ(**outcome, (std::vector<Jid>{pn("111"), pn("111", 3)}));
  }
  auto dispatched =
      run(link->sync->sync_owned_devices({}, std::nullopt, response, std::nullopt, devices::DeviceSyncMode::Strict));
  ASSERT_TRUE(dispatched.has_value()) << dispatched.error().alternate();
  ASSERT_TRUE(dispatched->has_value());

  auto reissued = std::make_shared<std::vector<Jid>>();
  client->routing().hooks.reissue_tc_tokens.set(
      [reissued](std::shared_ptr<client::Client>, Jid user) -> zadazi::runtime::Task<void> {
        reissued->push_back(std::move(user));
        co_return;
      });
  Account reinstalled;
  EXPECT_TRUE(run(link->changes->observe_primary_identity(pn("111"), reinstalled.key())));
  EXPECT_EQ(*reissued, std::vector<Jid>{pn("111")});
}

std::string signal_address_text(const Jid& device) {
  zadazi::libsignal::core::ProtocolAddress address(0);
  address.assign_jid(device);
  return std::string(address.text());
}

bool contains(const std::vector<Jid>& devices, const Jid& device) {
  return std::find(devices.begin(), devices.end(), device) != devices.end();
}

// A hosted account answers with the key its list carries: the run verifies it inside its own maintenance,
// replaces the identity the Signal store held, raises the event and the token re-issue; when the hosted
// account's key changes again, the list cached under the old key goes and the new identity replaces it.
TEST_F(Online, AHostedDeviceListReplacesTheHostedIdentity) {
  Account old_key;
  Account hosted;
  const std::string primary = signal_address_text(pn("222"));
  ASSERT_TRUE(run(backend->identity_write(primary, old_key.key())).has_value());
  directory->set("222", {{{0, {}, false}, {99, 1u, true}}, hosted.sign_list(7, 0, {1}, true), std::nullopt});
  auto reissued = std::make_shared<std::vector<Jid>>();
  client->routing().hooks.reissue_tc_tokens.set(
      [reissued](std::shared_ptr<client::Client>, Jid user) -> zadazi::runtime::Task<void> {
        reissued->push_back(std::move(user));
        co_return;
      });
  auto* link = client::client_devices(*client);
  ASSERT_NE(link, nullptr);

  auto fetched = run(link->sync->authoritative_device_refresh({pn("222")}, devices::DeviceSyncMode::Strict));
  ASSERT_TRUE(fetched.has_value()) << fetched.error().alternate();
  EXPECT_TRUE(contains(*fetched, pn("222")));
  EXPECT_TRUE(contains(*fetched, Jid("222", JidServer::Hosted, 0, 99)));
  expect_identity_change(pn("222"), old_key.key(), hosted.key());
  EXPECT_EQ(run(backend->load_identity(primary)).value(), hosted.key());
  for (int i = 0; i < 500 && reissued->empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(*reissued, std::vector<Jid>{pn("222")});
  auto stored = run(backend->get_device_list("222")).value();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->devices.size(), 2u);

  // The same key again: nothing to replace, no further event.
  ASSERT_TRUE(run(link->sync->authoritative_device_refresh({pn("222")}, devices::DeviceSyncMode::Strict)).has_value());
  EXPECT_EQ(reissued->size(), 1u);

  // A new key, and a companion the old key vouched for: its session goes with the old identity, and the list
  // the old key vouched for is not served from the cache any more.
  const std::string companion = signal_address_text(pn("222", 4));
  ASSERT_TRUE(run(backend->session_write(companion, zadazi::base::Bytes::copy_from(std::string_view("rec")))));
  store::DeviceListRecord old_list;
  old_list.user = store::share_text("222");
  old_list.devices = {{0, std::nullopt, false}, {4, 2u, false}, {99, 1u, true}};
  old_list.timestamp = 1700000000;
  ASSERT_TRUE(run(link->registry->store_device_record(old_list)).has_value());
  ASSERT_EQ(registry_devices(pn("222")).value_or(std::vector<Jid>{}).size(), 3u);
  Account rekeyed;
  directory->set("222", {{{0, {}, false}, {99, 1u, true}}, rekeyed.sign_list(7, 0, {1}, true), std::nullopt});
  auto again = run(link->sync->authoritative_device_refresh({pn("222")}, devices::DeviceSyncMode::Strict));
  ASSERT_TRUE(again.has_value()) << again.error().alternate();
  EXPECT_FALSE(contains(*again, pn("222", 4)));
  EXPECT_EQ(run(backend->load_identity(primary)).value(), rekeyed.key());
  EXPECT_FALSE(run(backend->has_session(companion)).value());
  const auto served = registry_devices(pn("222")).value_or(std::vector<Jid>{});
  EXPECT_FALSE(contains(served, pn("222", 4)));
  EXPECT_EQ(served.size(), 2u);
  for (int i = 0; i < 500 && reissued->size() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(reissued->size(), 2u);
}

// A contact that reinstalled signs its list with a new identity, which the list no longer verifies under the
// stored one. The recovery asks the server for the primary's identity (its signed pre-key checked), and the
// publication adopts it in both address forms, purges the sessions the old identity opened and raises the
// event; the next answer verifies under the adopted key with no second recovery.
TEST_F(Online, AnAdvRecoveryAdoptsTheContactsNewIdentity) {
  auto prekeys = std::make_shared<cs::PreKeyService>();
  prekeys->add_account("111", {});
  prekeys->install(*server);
  const auto served = prekeys->device("111", 0);
  ASSERT_TRUE(served.has_value());
  Account renewed;
  renewed.identity = zadazi::libsignal::curve::KeyPair::from_private(served->identity.private_key.span());
  ASSERT_EQ(renewed.key(), prekeys->identity_of("111", 0));
  directory->set("111", {{{0, {}, false}, {3, 3u, false}}, renewed.sign_list(6, 3, {3}), "900"});

  const std::string primary = signal_address_text(pn("111"));
  const std::string alias = signal_address_text(Jid("900", JidServer::Lid));
  const std::string companion = signal_address_text(pn("111", 3));
  const auto old_session = zadazi::base::Bytes::copy_from(std::string_view("rec"));
  ASSERT_TRUE(run(backend->session_write(primary, old_session)).has_value());
  ASSERT_TRUE(run(backend->session_write(companion, old_session)).has_value());
  auto* link = client::client_devices(*client);
  ASSERT_NE(link, nullptr);

  // The client's look-up refreshes the user alone once its list fails, and then recovers it.
  auto fetched = run(client::get_user_devices(*client, {pn("111")}));
  ASSERT_TRUE(fetched.has_value()) << fetched.error().alternate();
  EXPECT_EQ(*fetched, (std::vector<Jid>{pn("111"), pn("111", 3)}));
  EXPECT_EQ(prekeys->fetches().size(), 1u);
  EXPECT_EQ(run(backend->load_identity(primary)).value(), renewed.key());
  EXPECT_EQ(run(backend->load_identity(alias)).value(), renewed.key());
  EXPECT_FALSE(run(backend->has_session(primary)).value());
  EXPECT_FALSE(run(backend->has_session(companion)).value());
  expect_identity_change(pn("111"), alice.key(), renewed.key());
  auto stored = run(backend->get_device_list("900")).value();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->raw_id, 6u);

  auto again = run(link->sync->authoritative_device_refresh({pn("111")}, devices::DeviceSyncMode::Strict));
  ASSERT_TRUE(again.has_value()) << again.error().alternate();
  EXPECT_EQ(*again, (std::vector<Jid>{pn("111"), pn("111", 3)}));
  EXPECT_EQ(prekeys->fetches().size(), 1u);
}

// A session opened from a bundle whose identity replaces the stored one: only the primary device's new
// identity is the contact's identity change; a companion's is not.
TEST_F(Online, OnlyAPrimarysNewIdentityStartsTheIdentityChange) {
  auto prekeys = std::make_shared<cs::PreKeyService>();
  prekeys->add_account("111", {3});
  prekeys->install(*server);
  const Account old_companion;
  ASSERT_TRUE(run(backend->identity_write(signal_address_text(pn("111", 3)), old_companion.key())).has_value());
  auto fetched = run(client::fetch_prekeys(*client, {pn("111")}, std::nullopt));
  ASSERT_TRUE(fetched.has_value()) << fetched.error().alternate();
  ASSERT_EQ(fetched->bundles.size(), 1u);
  const auto context = client->signal_operations().signal_context();
  ASSERT_NE(context, nullptr);
  persistence::SignalAdapter adapter(context);
  zadazi::crypto::ThreadRandom random;

  // The primary's new identity replaces the one the store held: the reaction raises its event.
  auto primary =
      run(client::build_session_from_bundle(*client, pn("111"), fetched->bundles.at(pn("111")), adapter, random));
  ASSERT_TRUE(primary.has_value()) << primary.error().message();
  EXPECT_NE(primary->kind, 0);
  ASSERT_TRUE(events->wait_for(EventType::DeviceIdentityChange, 10s));

  // The companion, vouched for by that new primary identity, replaces its own: no reaction.
  auto vouched = run(client::fetch_prekeys(*client, {pn("111", 3)}, std::nullopt));
  ASSERT_TRUE(vouched.has_value()) << vouched.error().alternate();
  ASSERT_EQ(vouched->bundles.size(), 1u);
  auto companion =
      run(client::build_session_from_bundle(*client, pn("111", 3), vouched->bundles.at(pn("111", 3)), adapter, random));
  ASSERT_TRUE(companion.has_value()) << companion.error().message();
  EXPECT_NE(companion->kind, 0);
  // A reaction of another contact's, awaited here, comes after anything the companion would have started.
  auto* link = client::client_devices(*client);
  ASSERT_NE(link, nullptr);
  ASSERT_TRUE(rt->block_on(link->changes->handle_identity_change(Jid("222", JidServer::Pn))));
  const auto changes = events->all(EventType::DeviceIdentityChange);
  ASSERT_EQ(changes.size(), 2u);
  const auto* first = changes[0]->get<client::DeviceIdentityChangeEvent>();
  const auto* second = changes[1]->get<client::DeviceIdentityChangeEvent>();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(first->user, pn("111"));
  EXPECT_EQ(first->previous, alice.key());
  EXPECT_EQ(second->user, Jid("222", JidServer::Pn));
}

// A device that left the contact's list loses its Signal session, the primary keeps its own.
TEST_F(Online, ADeviceRemovedFromAnAnswerLosesItsSession) {
  ASSERT_TRUE(run(client::get_user_devices(*client, {pn("111")})).has_value());
  auto* link = client::client_devices(*client);
  ASSERT_NE(link, nullptr);
  const auto record = zadazi::base::Bytes::copy_from(std::string_view("rec"));
  const std::string primary = signal_address_text(pn("111"));
  const std::string companion = signal_address_text(pn("111", 3));
  ASSERT_TRUE(run(backend->session_write(primary, record)).has_value());
  ASSERT_TRUE(run(backend->session_write(companion, record)).has_value());
  ASSERT_TRUE(run(backend->has_session(companion)).value());

  directory->set("111", {{{0, {}, false}}, alice.sign_list(5, 3, {}), "900"});
  auto refreshed = run(link->sync->authoritative_device_refresh({pn("111")}, devices::DeviceSyncMode::Strict));
  ASSERT_TRUE(refreshed.has_value()) << refreshed.error().alternate();
  EXPECT_EQ(registry_devices(pn("111")), std::vector<Jid>{pn("111")});
  EXPECT_FALSE(run(backend->has_session(companion)).value());
  EXPECT_TRUE(run(backend->has_session(primary)).value());
}

}  // namespace
}  // namespace orvalis::devices::testing
