// The client's persistence operations through a real client over a real keyed store file: a processing
// permit awaited across the teardown of a live connection to the stand-in, and a sent message kept for
// retries that survives a restart of the client, and the client's coordination locks.
#include <gtest/gtest.h>
#include <orvalis/client/client.h>
#include <orvalis/client/client_caches.h>
#include <orvalis/client/inbound_durability.h>
#include <orvalis/client/persistence_ops.h>
#include <orvalis/client/run_loop.h>
#include <orvalis/client/tracked_acks.h>
#include <orvalis/core/lifecycle.h>
#include <orvalis/persistence/device_command.h>
#include <orvalis/persistence/flush_scope.h>
#include <orvalis/persistence/persistence_manager.h>
#include <orvalis/routing/stanza_response.h>
#include <zadazi/runtime/asio_runtime.h>
#include <zadazi/stanza/message_info.h>

#include <future>

#include "client_run.h"
#include "message_schema/message.schema.h"
#include "platform/log/testing.h"

namespace orvalis::client {
namespace {

using namespace std::chrono_literals;
using Rig = testing::ClientRig;
namespace cs = velmora_test::chat_server;
using testing::ClientRun;
using zadazi::binary::Jid;
using zadazi::binary::JidServer;
using zadazi::runtime::Task;

// A permit awaited while every permit is held, and the live connection is taken apart meanwhile (the
// teardown installs a new gate): the old gate's permit is given back and the new gate's is returned.
TEST_F(Rig, APermitOfTheGateATeardownReplacedIsGivenBack) {
  ClientRun run(rt, dir.path(), *server);
  ASSERT_TRUE(run.client);
  auto connected = rt->block_on(run.client->connect());
  ASSERT_TRUE(connected && connected->has_value());
  auto conn = server->wait_connection(0, 5s);
  ASSERT_TRUE(conn && conn->wait_established(5s));

  const ProcessingGate old_gate = run.client->processing_gate();
  auto held = rt->block_on(old_gate.semaphore->acquire_all());
  ASSERT_TRUE(held && held->has_value());

  auto promise = std::make_shared<std::promise<std::optional<zadazi::runtime::SemaphorePermit>>>();
  auto granted = promise->get_future();
  rt->spawn_detached([](std::shared_ptr<Client> c, decltype(promise) p) -> Task<void> {
    p->set_value(co_await acquire_current_processing_permit(*c));
  }(run.client, promise));
  EXPECT_EQ(granted.wait_for(100ms), std::future_status::timeout);

  (void)rt->block_on(
      run.client->cleanup_connection_state(CleanupTarget::connection(run.client->lifecycle().current_connection())));
  const ProcessingGate new_gate = run.client->processing_gate();
  ASSERT_NE(new_gate.gate_id, old_gate.gate_id);
  EXPECT_EQ(granted.wait_for(100ms), std::future_status::timeout) << "still queued on the old gate";

  held->reset();  // the old gate's waiter is served and must give its permit back
  ASSERT_EQ(granted.wait_for(5s), std::future_status::ready);
  auto permit = granted.get();
  ASSERT_TRUE(permit.has_value());
  EXPECT_EQ(new_gate.semaphore->available(), new_gate.semaphore->total() - 1);
  EXPECT_EQ(old_gate.semaphore->available(), old_gate.semaphore->total());
}

// Kept through the client of one run (memory and the store file), taken by the client of the next run.
TEST_F(Rig, ASentMessageKeptForRetriesSurvivesARestart) {
  const Jid chat("15551230000", JidServer::Pn);
  {
    ClientRun run(rt, dir.path(), *server);
    ASSERT_TRUE(run.client);
    auto* sent = sent_message_cache(*run.client);
    ASSERT_NE(sent, nullptr) << "the SQLite store implements the whole contract";
    message_schema::Message m;
    m.text = "retry me";
    ASSERT_TRUE(rt->block_on(sent->cache_sent_message(chat, "3EB0A1", m)));
    auto peeked = rt->block_on(sent->peek_sent_payload(chat, "3EB0A1"));
    ASSERT_TRUE(peeked && peeked->has_value()) << "in memory at once";
    ASSERT_TRUE(rt->block_on(sent->settle()));
  }
  ClientRun next(rt, dir.path(), *server);
  ASSERT_TRUE(next.client);
  auto* sent = sent_message_cache(*next.client);
  ASSERT_NE(sent, nullptr);
  auto key = rt->block_on(sent->sent_message_cache_chat(chat, "3EB0A1"));
  ASSERT_TRUE(key);
  auto taken = rt->block_on(sent->take_sent_message(std::move(*key)));
  ASSERT_TRUE(taken && *taken);
  EXPECT_EQ((*taken)->text, "retry me");
  EXPECT_EQ(*rt->block_on(sent->take_sent_message(persistence::SentMessageKey{"3EB0A1", chat})), nullptr);
}

// The in-memory copies of sent messages follow the client's cache configuration: with a capacity of 0 only
// the stored copy exists, so once that is gone nothing answers.
TEST_F(Rig, SentMessagesInMemoryFollowTheCacheConfiguration) {
  const Jid chat("15551230000", JidServer::Pn);
  for (const std::uint64_t capacity : {std::uint64_t{0}, std::uint64_t{512}}) {
    velmora_test::TempDir fresh;
    CacheConfig config;
    config.sent_messages.capacity = capacity;
    ClientRun run(rt, fresh.path(), *server, std::nullopt, false, config);
    ASSERT_TRUE(run.client);
    auto* sent = sent_message_cache(*run.client);
    ASSERT_NE(sent, nullptr);
    message_schema::Message m;
    m.text = "retry me";
    ASSERT_TRUE(rt->block_on(sent->cache_sent_message(chat, "3EB0C1", m)));
    ASSERT_TRUE(rt->block_on(sent->settle()));
    auto removed = rt->block_on(run.store->take_sent_message(chat.to_string(), "3EB0C1"));
    ASSERT_TRUE(removed && removed->has_value() && removed->value()) << capacity;
    auto peeked = rt->block_on(sent->peek_sent_payload(chat, "3EB0C1"));
    ASSERT_TRUE(peeked);
    EXPECT_EQ(peeked->has_value(), capacity != 0) << capacity;
  }
}

// Once the client's LID-PN cache knows a contact's LID, a message sent to its phone-number chat is kept
// under the LID chat, in memory and in the store, and is found again by either identity.
TEST_F(Rig, ASentMessageToAPhoneNumberIsKeptUnderItsKnownLid) {
  const Jid pn_chat("15551239999", JidServer::Pn);
  const Jid lid_chat("777000111", JidServer::Lid);
  ClientRun run(rt, dir.path(), *server);
  ASSERT_TRUE(run.client);
  ASSERT_TRUE(rt->block_on([](std::shared_ptr<zadazi::store::LidPnCache> cache) -> Task<void> {
    auto guard = co_await cache->mapping_lock();
    auto entry =
        zadazi::store::LidPnEntry::make("777000111", "15551239999", 1700000000, zadazi::store::LearningSource::Usync);
    co_await cache->put_mapping(std::move(entry), std::nullopt, guard);
  }(run.client->caches().lid_pn())));
  auto* sent = sent_message_cache(*run.client);
  ASSERT_NE(sent, nullptr);
  auto key = rt->block_on(sent->sent_message_cache_chat(pn_chat, "3EB0B2"));
  ASSERT_TRUE(key);
  EXPECT_EQ(key->chat, lid_chat);
  auto unmapped = rt->block_on(sent->sent_message_cache_chat(Jid("15550000001", JidServer::Pn), "3EB0B3"));
  ASSERT_TRUE(unmapped);
  EXPECT_EQ(unmapped->chat, Jid("15550000001", JidServer::Pn)) << "an unknown number stays as given";

  message_schema::Message m;
  m.text = "to the number";
  ASSERT_TRUE(rt->block_on(sent->cache_sent_message(pn_chat, "3EB0B2", m)));
  ASSERT_TRUE(rt->block_on(sent->settle()));
  auto stored = rt->block_on(run.store->get_sent_message(lid_chat.to_string(), "3EB0B2"));
  ASSERT_TRUE(stored && stored->has_value());
  EXPECT_TRUE(stored->value().has_value()) << "the store row is under the LID chat";
  for (const Jid& chat : {pn_chat, lid_chat}) {
    auto found = rt->block_on(sent->find_sent_payload(chat, "3EB0B2"));
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->has_value()) << chat.to_string();
  }
}

// Invalidating a group through the client drops its own group cache's copy and the stored row; a guard of
// an earlier connection or a cancelled one touches neither.
TEST_F(Rig, AGroupInvalidatedThroughTheClientLeavesItsCacheAndTheStore) {
  const Jid group("120363000000000007", JidServer::Group);
  ClientRun run(rt, dir.path(), *server);
  ASSERT_TRUE(run.client);
  auto& cache = run.client->caches().groups();
  const auto fill = [&] {
    auto info = std::make_shared<zadazi::store::GroupRoutingInfo>();
    info->participants.push_back(Jid("1555", JidServer::Pn));
    ASSERT_TRUE(rt->block_on(cache.insert(group, std::move(info))));
    auto put = rt->block_on(run.store->put_group_metadata(group.to_string(), zadazi::base::Bytes::copy_from("{}")));
    ASSERT_TRUE(put && put->has_value());
  };
  const auto cached = [&] { return *rt->block_on(cache.get(group)) != nullptr; };
  const auto stored = [&] {
    auto row = rt->block_on(run.store->get_group_metadata(group.to_string()));
    return row && row->has_value() && row->value().has_value();
  };
  fill();
  const std::uint64_t now = run.client->lifecycle().current_connection();
  auto cancelled = std::make_shared<std::atomic<bool>>(true);
  for (const auto& stale :
       {persistence::StalenessGuard{nullptr, now + 1}, persistence::StalenessGuard{cancelled, now}}) {
    ASSERT_TRUE(rt->block_on(invalidate_persisted_group_metadata(*run.client, group, stale)));
    EXPECT_TRUE(cached());
    EXPECT_TRUE(stored());
  }
  ASSERT_TRUE(
      rt->block_on(invalidate_persisted_group_metadata(*run.client, group, staleness_guard(*run.client, nullptr))));
  EXPECT_FALSE(cached());
  EXPECT_FALSE(stored());
}

// The encoded transport acknowledgement of a server notification.
zadazi::base::Bytes ack_of(std::string id) {
  auto node = zadazi::binary::NodeBuilder("notification")
                  .attrs({{"id", std::move(id)}, {"from", "s.whatsapp.net"}, {"type", "test"}})
                  .build();
  auto frame = encode_transport_ack(node, std::nullopt, true);
  EXPECT_TRUE(frame.has_value());
  return frame ? *frame : zadazi::base::Bytes{};
}

// A handled stanza's acknowledgement as a tracked task: it reaches the stand-in while the connection's
// scope admits tasks; with no connection it fails quietly; a closed scope starts nothing.
TEST_F(Rig, ATrackedTransportAckReachesTheServerAndALostConnectionIsNoWarning) {
  ClientRun run(rt, dir.path(), *server);
  ASSERT_TRUE(run.client);
  {
    platform::log::testing::CapturingLogger logger;
    platform::log::testing::ScopedLogger log_scope(&logger, platform::log::Level::Warn);
    ASSERT_TRUE(spawn_transport_ack_task(*run.client, ack_of("n0")));
    auto scope = client_flush_scope(*run.client);
    EXPECT_EQ(rt->block_on(scope->wait_settled(*rt, 5s)), persistence::SettleOutcome::Settled);
    for (const auto& r : logger.take()) EXPECT_NE(r.target, "orvalis::client::node_io") << r.message;
  }
  auto connected = rt->block_on(run.client->connect());
  ASSERT_TRUE(connected && connected->has_value());
  auto conn = server->wait_connection(0, 5s);
  ASSERT_TRUE(conn && conn->wait_established(5s));
  ASSERT_TRUE(spawn_transport_ack_task(*run.client, ack_of("n1")));
  auto ack = conn->expect(cs::match("ack", {{"id", "n1"}, {"class", "notification"}}), 5s);
  EXPECT_TRUE(ack.has_value());

  auto scope = client_flush_scope(*run.client);
  scope->close();
  EXPECT_FALSE(spawn_transport_ack_task(*run.client, ack_of("n2")));
  EXPECT_FALSE(conn->expect(cs::match("ack", {{"id", "n2"}}), 300ms).has_value());
}

// The retry and resend paths' side of the follow-ups, recorded.
struct RecordingRequests final : ResendRequests {
  bool retry_acks = true;
  bool resend_acks = true;
  std::atomic<int> retries{0};  // the flags above change only while no task runs
  std::atomic<int> resends{0};
  Task<std::expected<bool, ClientError>> send_retry_receipt(SharedEnvelope) override {
    ++retries;
    co_return retry_acks;
  }
  Task<bool> send_pdo_placeholder_resend(SharedEnvelope) override {
    ++resends;
    co_return resend_acks;
  }
};

SharedEnvelope envelope_of(std::string_view id, std::string_view chat = "1444@s.whatsapp.net",
                           std::string_view sender = "1444:3@s.whatsapp.net") {
  auto m = std::make_shared<zadazi::stanza::MessageInfo>();
  m->id = zadazi::base::SmallString(id);
  m->chat = *zadazi::binary::parse_jid(chat);
  m->sender = *zadazi::binary::parse_jid(sender);
  return m;
}

// A status update of a category of its own and a message from a bot: not owed a delivery receipt here.
SharedEnvelope status_update(std::string_view id) {
  auto m = std::make_shared<zadazi::stanza::MessageInfo>(*envelope_of(id, "status@broadcast"));
  m->is_group = true;
  m->is_status = true;
  m->category = zadazi::stanza::MessageCategory::parse("other");
  return m;
}
SharedEnvelope from_bot(std::string_view id) {
  return envelope_of(id, "1444@s.whatsapp.net", "13135550002@s.whatsapp.net");
}

const Jid kAccount("15551230000", JidServer::Pn, 0, 7);

TEST(AfterMessageReceipt, TheReceivePathRuleDecidesWhoIsOwedADeliveryReceipt) {
  EXPECT_TRUE(qualifies_for_delivery_receipt(*envelope_of("d")));
  EXPECT_FALSE(qualifies_for_delivery_receipt(*status_update("s")));
  EXPECT_FALSE(qualifies_for_delivery_receipt(*from_bot("b")));
  auto peer = std::make_shared<zadazi::stanza::MessageInfo>(*status_update("p"));
  peer->category = zadazi::stanza::MessageCategory::parse("peer");
  EXPECT_TRUE(qualifies_for_delivery_receipt(*peer)) << "only a category of its own keeps the receipt back";
  auto plain_status = std::make_shared<zadazi::stanza::MessageInfo>(*status_update("n"));
  plain_status->category = {};
  EXPECT_TRUE(qualifies_for_delivery_receipt(*plain_status));
}

// The after-message task: a qualifying message gets its delivery receipt from the real builder; a status
// update of its own category and a bot message get the retry receipt and then, when the retry path asks
// for it, their transport acknowledgement. The primary-device resend likewise. Nothing that needs the
// retry path starts before it installed its requests, and nothing at all once the scope is closed.
TEST_F(Rig, TrackedReceiptTasksSendWhatTheReceivePathBuilds) {
  ClientRun run(rt, dir.path(), *server, kAccount);
  ASSERT_TRUE(run.client);
  auto settle = [&] {
    EXPECT_EQ(rt->block_on(client_flush_scope(*run.client)->wait_settled(*rt, 5s)),
              persistence::SettleOutcome::Settled);
  };
  EXPECT_FALSE(spawn_message_receipt_task(*run.client, from_bot("a0"))) << "no retry path installed";
  EXPECT_FALSE(spawn_retry_receipt_task(*run.client, from_bot("a0")));
  EXPECT_FALSE(spawn_pdo_resend_task(*run.client, from_bot("a0"), ack_of("a0")));
  EXPECT_FALSE(spawn_message_receipt_task(*run.client, nullptr));
  {
    // Not connected yet: the delivery receipt is lost with the connection, which is no warning.
    platform::log::testing::CapturingLogger logger;
    platform::log::testing::ScopedLogger log_scope(&logger, platform::log::Level::Warn);
    ASSERT_TRUE(spawn_message_receipt_task(*run.client, envelope_of("offline")));
    settle();
    for (const auto& r : logger.take()) EXPECT_NE(r.target, "Client/Receipt") << r.message;
  }

  auto requests = std::make_shared<RecordingRequests>();
  install_resend_requests(*run.client, requests);
  auto connected = rt->block_on(run.client->connect());
  ASSERT_TRUE(connected && connected->has_value());
  auto conn = server->wait_connection(0, 5s);
  ASSERT_TRUE(conn && conn->wait_established(5s));

  ASSERT_TRUE(spawn_message_receipt_task(*run.client, envelope_of("M1")));
  auto receipt = conn->expect(cs::match("receipt", {{"id", "M1"}}), 5s);
  ASSERT_TRUE(receipt.has_value());
  EXPECT_EQ(receipt->attr_text("to"), "1444:3@s.whatsapp.net");
  settle();
  EXPECT_EQ(requests->retries.load(), 0);

  struct Case {
    SharedEnvelope envelope;
    std::string ack_class;
  };
  int retries = 0;
  for (const auto& c : {Case{status_update("st1"), "status"}, Case{from_bot("bot1"), "message"}}) {
    const std::string id(c.envelope->id.view());
    requests->retry_acks = true;
    ASSERT_TRUE(spawn_message_receipt_task(*run.client, c.envelope)) << id;
    auto ack = conn->expect(cs::match("ack", {{"id", id}}), 5s);
    ASSERT_TRUE(ack.has_value()) << id << ": the retry path asked for it";
    EXPECT_EQ(ack->attr_text("class"), c.ack_class);
    EXPECT_EQ(ack->attr_text("from"), kAccount.to_string());
    settle();
    EXPECT_EQ(requests->retries.load(), ++retries);

    requests->retry_acks = false;
    const std::string quiet = id + "-no-ack";
    auto again = std::make_shared<zadazi::stanza::MessageInfo>(*c.envelope);
    again->id = zadazi::base::SmallString(quiet);
    ASSERT_TRUE(spawn_message_receipt_task(*run.client, again));
    settle();
    EXPECT_EQ(requests->retries.load(), ++retries);
    EXPECT_FALSE(conn->expect(cs::match("ack", {{"id", quiet}}), 300ms).has_value());
    for (const auto& node : conn->received())
      EXPECT_FALSE(node.tag == "receipt" && node.attr_text("id").value_or("").starts_with(id)) << "no delivery receipt";
  }

  ASSERT_TRUE(spawn_pdo_resend_task(*run.client, from_bot("a4"), ack_of("a4")));
  EXPECT_TRUE(conn->expect(cs::match("ack", {{"id", "a4"}}), 5s).has_value());
  settle();
  requests->resend_acks = false;
  ASSERT_TRUE(spawn_pdo_resend_task(*run.client, from_bot("a5"), ack_of("a5")));
  settle();
  EXPECT_EQ(requests->resends.load(), 2);
  EXPECT_FALSE(conn->expect(cs::match("ack", {{"id", "a5"}}), 300ms).has_value());

  ASSERT_TRUE(spawn_retry_receipt_task(*run.client, from_bot("a6")));
  settle();
  EXPECT_EQ(requests->retries.load(), ++retries);

  client_flush_scope(*run.client)->close();
  EXPECT_FALSE(spawn_message_receipt_task(*run.client, envelope_of("a7")));
  EXPECT_FALSE(spawn_message_receipt_task(*run.client, from_bot("a7")));
  EXPECT_FALSE(spawn_pdo_resend_task(*run.client, from_bot("a8"), ack_of("a8")));
  EXPECT_FALSE(spawn_retry_receipt_task(*run.client, from_bot("a9")));
  settle();
  EXPECT_EQ(requests->retries.load(), retries);
  EXPECT_FALSE(conn->expect(cs::match("receipt", {{"id", "a7"}}), 300ms).has_value());
}

// The call operations' shards through the client: one key's holders wait on each other.
TEST_F(Rig, KeyedShardOfTheClientSerialisesOneKey) {
  ClientRun run(rt, dir.path(), *server);
  ASSERT_TRUE(run.client);
  auto first = rt->block_on(lock_keyed_shard(*run.client, "call-1"));
  ASSERT_TRUE(first && first->owns_lock());
  auto promise = std::make_shared<std::promise<void>>();
  auto second = promise->get_future();
  rt->spawn_detached([](std::shared_ptr<Client> c, std::shared_ptr<std::promise<void>> p) -> Task<void> {
    auto g = co_await lock_keyed_shard(*c, "call-1");
    p->set_value();
  }(run.client, promise));
  EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
  first.reset();
  EXPECT_EQ(second.wait_for(5s), std::future_status::ready);
}

// Signal work with the companions of one user is serialised; a primary device takes no lock.
TEST_F(Rig, PeerSignalLockOfTheClientCoversEveryCompanionOfAUser) {
  ClientRun run(rt, dir.path(), *server);
  ASSERT_TRUE(run.client);
  auto primary = rt->block_on(lock_peer_signal(*run.client, Jid("15551230000", JidServer::Pn)));
  ASSERT_TRUE(primary);
  EXPECT_FALSE(primary->owns_lock());
  auto first = rt->block_on(lock_peer_signal(*run.client, Jid("15551230000", JidServer::Pn, 0, 2)));
  ASSERT_TRUE(first && first->owns_lock());
  auto promise = std::make_shared<std::promise<void>>();
  auto second = promise->get_future();
  rt->spawn_detached([](std::shared_ptr<Client> c, std::shared_ptr<std::promise<void>> p) -> Task<void> {
    auto g = co_await lock_peer_signal(*c, Jid("15551230000", JidServer::Hosted, 0, 5));
    p->set_value();
  }(run.client, promise));
  EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
  first.reset();
  EXPECT_EQ(second.wait_for(5s), std::future_status::ready);
}

// The pairing signals: a wake-up reaches a registered waiter once however often it is sent before the waiter
// looks (the channel holds one), is dropped without harm when nobody waits or the waiter is gone, and a
// pair-code flow that never started waits in no attempt's stage.
TEST_F(Rig, PairWaiterGetsOneWakeUpAndAGoneWaiterCostsNothing) {
  ClientRun run(rt, dir.path(), *server);
  ASSERT_TRUE(run.client);
  notify_pair_waiter(*run.client);  // nobody waits

  auto [sender, receiver] = zadazi::runtime::make_channel<std::monostate>(1);
  set_pair_waiter(*run.client, std::move(sender));
  notify_pair_waiter(*run.client);
  notify_pair_waiter(*run.client);  // full: dropped
  auto first = rt->block_on(receiver.receive());
  EXPECT_TRUE(first && first->has_value());
  set_pair_waiter(*run.client, std::nullopt);  // the sender goes: the channel ends after what it holds
  auto ended = rt->block_on(receiver.receive());
  ASSERT_TRUE(ended);
  EXPECT_FALSE(ended->has_value()) << "the second wake-up was dropped, not queued";

  auto [late, gone] = zadazi::runtime::make_channel<std::monostate>(1);
  set_pair_waiter(*run.client, std::move(late));
  gone = zadazi::runtime::Receiver<std::monostate>{};  // the waiter gave up
  notify_pair_waiter(*run.client);

  EXPECT_FALSE(pair_code_is_waiting(*run.client, 0));
  EXPECT_FALSE(pair_code_is_waiting(*run.client, 1));
}

}  // namespace
}  // namespace orvalis::client
