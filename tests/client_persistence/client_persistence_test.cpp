// The client's persistence operations through a real client over a real keyed store file: a processing
// permit awaited across the teardown of a live connection to the stand-in, and a sent message kept for
// retries that survives a restart of the client, and the client's coordination locks.
#include <gtest/gtest.h>
#include <orvalis/client/client.h>
#include <orvalis/client/lifecycle.h>
#include <orvalis/client/persistence_ops.h>
#include <orvalis/client/run_loop.h>
#include <orvalis/persistence/device_command.h>
#include <orvalis/persistence/persistence_manager.h>
#include <zadazi/runtime/asio_runtime.h>

#include <future>

#include "client_run.h"
#include "message_schema/message.schema.h"

namespace orvalis::client {
namespace {

using namespace std::chrono_literals;
using Rig = testing::ClientRig;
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
  ASSERT_NE(new_gate.id, old_gate.id);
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
