// The fan-out over the client's own Signal stores on a real store file, with its chunks running on two
// worker threads: every device decrypts its copy, the sessions land in the store, and a group send's
// sender key is kept under the cache's locks.
#include "orvalis/persistence/send_stores.h"

#include <gtest/gtest.h>
#include <zadazi/runtime/asio_runtime.h>

#include "fanout_fixture.h"
#include "orvalis/persistence/persistence_manager.h"
#include "velmora_test/protocol_store_file.h"
#include "zadazi/send/dm_fanout.h"
#include "zadazi/send/group_encrypt.h"

namespace orvalis::persistence {
namespace {

using zadazi::binary::Jid;
using zadazi::binary::JidServer;
namespace zs = zadazi::send;

struct RealStores : ::testing::Test {
  std::shared_ptr<zadazi::runtime::AsioRuntime> rt =
      *zadazi::runtime::AsioRuntime::start({.worker_threads = 2, .blocking_threads = 2});
  velmora_test::ProtocolStoreFile file;
  std::shared_ptr<store::Backend> backend;
  std::shared_ptr<PersistenceManager> manager;
  std::shared_ptr<const SignalContext> context;
  zs::testing::FakeContext client;
  std::vector<std::unique_ptr<zs::testing::Peer>> peers;

  void SetUp() override {
    backend = file.open(rt, [this](auto task) { return rt->block_on(std::move(task)); });
    ASSERT_NE(backend, nullptr);
    auto pm = rt->block_on(PersistenceManager::open(backend, *rt));
    ASSERT_TRUE(pm && *pm);
    manager = **pm;
    auto signal_backend = std::dynamic_pointer_cast<const store::SignalBackend>(backend);
    ASSERT_NE(signal_backend, nullptr);
    context = make_signal_context(manager, std::make_shared<zadazi::store::SignalCache>(2000), signal_backend);
  }
  Jid add(Jid jid) {
    peers.push_back(std::make_unique<zs::testing::Peer>(jid, 900 + peers.size()));
    client.peers.push_back(peers.back().get());
    return jid;
  }
  zs::testing::Peer* find(const Jid& j) {
    for (auto& p : peers)
      if (zadazi::binary::JidEqual{}(p->jid, j)) return p.get();
    return nullptr;
  }
  Jid own() const { return Jid("111", JidServer::Pn, 0, 3); }
  // The account's identity as the peers see it.
  lp::ProtocolAddress own_address() const { return zs::session_address_of(own()); }
};

TEST_F(RealStores, DirectFanOutOnWorkerThreads) {
  std::vector<Jid> devices;
  for (std::uint16_t d = 0; d < 20; ++d) devices.push_back(add(Jid("222", JidServer::Pn, 0, d)));
  SignalSendStores stores(context);
  for (const std::string text : {"one", "two"}) {
    zs::DmDevices arranged = zs::dm_recipient_devices(devices, own(), std::nullopt);
    const auto message = zs::testing::text_message(text);
    const Jid me = own();
    const Jid to("222", JidServer::Pn);
    zs::DmFanoutRequest request{.own_pn = me, .to = to, .message = message, .id = "3EB0AB", .devices = arranged};
    auto out = rt->block_on(zs::encrypt_dm_fanout(*rt, client, stores, request));
    ASSERT_TRUE(out && out->has_value()) << (out ? (*out).error().alternate() : "did not finish");
    const auto entries = zs::testing::to_entries((*out)->node);
    ASSERT_EQ(entries.size(), devices.size());
    for (const auto& e : entries) {
      auto padded = find(e.device)->decrypt(own(), e.type, e.bytes);
      ASSERT_TRUE(padded.has_value()) << e.device.to_string() << ": " << padded.error();
      auto plain = zs::testing::unpad(*padded);
      ASSERT_TRUE(plain.has_value());
      EXPECT_EQ(message_schema::Message::decode(*plain)->text, text);
    }
  }
  EXPECT_EQ(client.fetches.size(), 1u);  // the second send found every session in the cache
  for (const Jid& d : devices) EXPECT_EQ(stores.sessions().contains_session(zs::session_address_of(d)), true);
}

TEST_F(RealStores, GroupSendKeepsItsSenderKey) {
  zadazi::group_routing::GroupRoutingInfo routing;
  routing.participants = {own().to_non_ad(), Jid("333", JidServer::Pn)};
  for (std::uint16_t d = 0; d < 8; ++d) client.user_devices["333"].push_back(add(Jid("333", JidServer::Pn, 0, d)));
  client.user_devices["111"] = {own()};
  SignalSendStores stores(context);
  const Jid group("1203", JidServer::Group);
  const Jid me = own();
  const auto message = zs::testing::text_message("hi");
  zs::GroupEncryptRequest r{.routing = routing,
                            .own_pn = me,
                            .chat = group,
                            .message = message,
                            .id = "3EB0AC",
                            .resolve_from_participants = true};
  auto out = rt->block_on(zs::encrypt_group_message(*rt, client, stores, std::move(r)));
  ASSERT_TRUE(out && out->has_value()) << (out ? (*out).error().alternate() : "did not finish");
  EXPECT_EQ(zs::testing::to_entries((*out)->node).size(), 8u);
  const auto name = lc::SenderKeyName::from_group_and_jid(group, own());
  auto record = rt->block_on(stores.sender_keys().load_sender_key(name));
  ASSERT_TRUE(record && record->has_value() && record->value().has_value());
  EXPECT_EQ(record->value()->states.front().iteration, 1u);  // one message sent with it
  // The name's lock is the cache's: held here, the send path's next use waits for it.
  auto held = rt->block_on(stores.lock_sender_key(name.text()));
  ASSERT_TRUE(held);
  EXPECT_FALSE(context->cache->sender_key_lock(name.text())->try_lock().has_value());
}

}  // namespace
}  // namespace orvalis::persistence
