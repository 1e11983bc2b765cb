// A contact's device list fetched from the stand-in on loopback, over the real WebSocket transport, Noise
// socket and the client's request layer; verified and kept in a real store file that outlives a restart.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fake_signal_side.h"
#include "message_schema/client_payload.schema.h"
#include "orvalis/connection/chat_connection.h"
#include "orvalis/devices/device_sync.h"
#include "orvalis/requests/iq_request.h"
#include "signing_phone.h"
#include "velmora_test/chat_server/chat_server.h"
#include "velmora_test/chat_server/usync_directory.h"
#include "velmora_test/login_payload.h"
#include "velmora_test/protocol_store_file.h"
#include "velmora_test/transport_dial.h"
#include "zadazi/binary/decoder.h"
#include "zadazi/binary/encoder.h"
#include "zadazi/binary/stream.h"
#include "zadazi/runtime/asio_runtime.h"
#include "zadazi/runtime/timeout.h"

namespace orvalis::devices::testing {
namespace {

using namespace std::chrono_literals;
namespace cs = velmora_test::chat_server;
using zadazi::binary::Jid;
using zadazi::binary::JidServer;
using zadazi::binary::Node;

Jid pn(std::string_view user, std::uint16_t device = 0) { return Jid(user, JidServer::Pn, 0, device); }

using velmora_test::login_payload;

// One logged-in connection to the stand-in whose IQ replies reach the request layer's waiters.
class Wire final : public client::IqLink {
 public:
  std::unique_ptr<cs::ChatServer> server;
  std::shared_ptr<zadazi::runtime::AsioRuntime> runtime;
  std::optional<client::ChatConnection> conn;
  std::shared_ptr<client::WaiterTable> table = std::make_shared<client::WaiterTable>();
  zadazi::iq::RequestIdGenerator ids{"1.2"};
  client::ScopeSlot scopes;
  std::atomic<bool> reader_done{false};

  Wire() {
    auto s = cs::ChatServer::start({});
    EXPECT_TRUE(s.has_value());
    if (s) server = std::move(*s);
    auto rt = zadazi::runtime::AsioRuntime::start({.worker_threads = 2, .blocking_threads = 1});
    EXPECT_TRUE(rt.has_value());
    if (rt) runtime = *rt;
  }
  ~Wire() override {
    if (conn && conn->transport) (void)runtime->block_on(conn->transport->disconnect());
    for (int i = 0; i < 400 && conn && !reader_done; ++i) std::this_thread::sleep_for(5ms);
    conn.reset();
    if (runtime) runtime->shutdown();
    if (server) server->stop();
  }

  bool connect() {
    zadazi::noise::CertTrust trust(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count()));
    trust.root_key = server->root_public_key();
    trust.root_serial = server->root_serial();
    auto factory = velmora_test::transport_factory(server->url());
    std::atomic<std::uint32_t> failures{0};
    client::ChatConnectRequest request{
        client::HandshakeDevice{zadazi::noise::KeyPair::generate(), true, false, std::nullopt, std::nullopt},
        login_payload(),
        trust,
        false,
        {},
        {}};
    auto r = runtime->block_on(client::open_chat_connection(runtime, *factory, std::move(request), failures));
    if (!r || !r->has_value()) return false;
    conn.emplace(std::move(**r));
    scopes.install_fresh();
    runtime->spawn_detached(read_loop());
    return true;
  }

  Task<void> read_loop() {
    auto& frames = conn->handshake.frames;
    for (;;) {
      if (auto frame = zadazi::noise::read_noise_frame(frames)) {
        auto plain = conn->handshake.socket->decrypt_frame(std::move(*frame));
        if (!plain) break;
        auto body = zadazi::binary::unpack_frame(*plain);
        if (!body) continue;
        auto node = zadazi::binary::unmarshal_node(body->span());
        if (!node) continue;
        if (node->tag.view() == "iq")
          (void)client::deliver_iq_reply(*table, std::make_shared<const Node>(node->to_owned()));
        continue;
      }
      auto ev = co_await conn->events->next();
      if (!ev || std::holds_alternative<transport::Disconnected>(*ev)) break;
      if (auto* d = std::get_if<transport::DataReceived>(&*ev)) frames.append(std::move(d->data));
    }
    scopes.retire_current();
    reader_done = true;
  }

  template <typename T>
  T run(Task<T> task) {
    auto r =
        runtime->block_on(zadazi::runtime::runtime_timeout(*runtime, std::chrono::nanoseconds(30s), std::move(task)));
    EXPECT_TRUE(r && r->has_value());
    return std::move(**r);
  }

  // IqLink
  zadazi::runtime::Runtime& iq_runtime() override { return *runtime; }
  const std::shared_ptr<client::WaiterTable>& iq_waiters() override { return table; }
  const zadazi::iq::RequestIdGenerator& iq_request_ids() override { return ids; }
  client::ScopeRef iq_current_scope() override { return scopes.current(); }
  bool iq_has_live_connection() override { return conn && !reader_done; }
  Task<client::SendResult> iq_send_node(Node node) override {
    auto frame = zadazi::binary::marshal_node_bytes(node);
    if (!frame) co_return std::unexpected(client::ClientError::not_connected());
    auto queued = co_await conn->handshake.socket->send_frame(std::move(*frame));
    if (!queued) co_return std::unexpected(client::ClientError::not_connected());
    auto sent = co_await zadazi::socket::NoiseSocket::await_send_result(std::move(*queued));
    if (!sent) co_return std::unexpected(client::ClientError::not_connected());
    co_return client::SendResult{};
  }
  Task<client::SendResult> iq_send_encoded(zadazi::base::Bytes) override {
    co_return std::unexpected(client::ClientError::not_connected());
  }
};

// The client's request layer as the registry's request seam.
IqRoundTrip over(client::IqLink& link) {
  return [&link](zadazi::iq::InfoQuery q) -> Task<std::expected<Node, zadazi::base::DynError>> {
    auto reply = co_await client::send_iq(link, std::move(q));
    if (!reply) co_return std::unexpected(zadazi::base::DynError(std::move(reply.error())));
    co_return Node(**reply);
  };
}

TEST(DevicesStandInTest, ContactDeviceListFromTheStandIn) {
  Wire wire;
  ASSERT_TRUE(wire.server && wire.runtime);
  Account alice;
  Account mallory;
  auto directory = std::make_shared<cs::UsyncDirectory>();
  directory->set("111", {{{0, {}, false}, {3, 3u, false}, {4, 4u, false}}, alice.sign_list(5, 2, {3}), "900"});
  directory->set("222", {{{0, {}, false}, {1, 1u, false}}, mallory.sign_list(1, 0, {1}), std::nullopt});
  directory->install(*wire.server);
  ASSERT_TRUE(wire.connect());

  velmora_test::ProtocolStoreFile file;
  IdentityBook book;
  book.set(pn("111"), alice.key());
  book.set(pn("222"), alice.key());  // the service relays a list 222's own account never signed
  const auto open_registry = [&]() {
    auto store = file.open(wire.runtime, [&](auto task) { return wire.runtime->block_on(std::move(task)); });
    EXPECT_NE(store, nullptr);
    return store;
  };

  auto store = open_registry();
  auto lid_pn = std::make_shared<LidPnCache>(*wire.runtime, zadazi::store::LidPnCacheSettings{});
  auto registry = std::make_shared<DeviceRegistry>(store, lid_pn, std::make_shared<DeviceTopology>(*wire.runtime));
  auto mapping = std::make_shared<LidPnMapping>(store, lid_pn);
  FakeSignalSide side;
  side.book = &book;
  side.now = 0;
  auto sync = std::make_shared<DeviceSync>(
      registry, mapping, over(wire), [n = 0]() mutable { return "sid-" + std::to_string(++n); }, side);

  auto got = wire.run(sync->get_user_devices({pn("111", 2)}, false));
  ASSERT_TRUE(got.has_value()) << got.error().alternate();
  // Device 4 is neither listed nor vouched for by the registry: left out.
  EXPECT_EQ(got->first, (std::vector<Jid>{pn("111"), pn("111", 3)}));
  EXPECT_TRUE(got->second);
  EXPECT_EQ(directory->queries(), 1);
  EXPECT_EQ(directory->asked().at(0), (std::vector<std::string>{"111@s.whatsapp.net"}));
  EXPECT_EQ(wire.run(lid_pn->get_lid_for_pn("111")), "900");

  // A list under the wrong key is refused, and nothing of it is kept.
  auto refused = wire.run(sync->get_user_devices({pn("222")}, false));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().alternate().find("device list ADV signature verification failed"), std::string::npos);
  EXPECT_FALSE(wire.run(store->get_device_list("222")).value().has_value());

  // After a restart the list comes from the store file, without a query.
  registry.reset();
  store.reset();
  store = open_registry();
  lid_pn = std::make_shared<LidPnCache>(*wire.runtime, zadazi::store::LidPnCacheSettings{});
  registry = std::make_shared<DeviceRegistry>(store, lid_pn, std::make_shared<DeviceTopology>(*wire.runtime));
  mapping = std::make_shared<LidPnMapping>(store, lid_pn);
  ASSERT_TRUE(wire.run(mapping->resolve_alternate_jid("111", false)).has_value());
  auto again = std::make_shared<DeviceSync>(
      registry, mapping, over(wire), [] { return std::string("sid-x"); }, side);
  auto cached = wire.run(again->get_user_devices({pn("111")}, false));
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->first, (std::vector<Jid>{pn("111"), pn("111", 3)}));
  EXPECT_EQ(directory->queries(), 2);
}

}  // namespace
}  // namespace orvalis::devices::testing
