// The drain commit and the teardown's settle on the virtual clock: what is committed, flushed, released
// or dropped for each state of the batch; the permit quiesce with its warnings and a replaced gate; the
// bounded forms that reconnect and disconnect use.
#include <orvalis/client/run_loop.h>

#include "durability_fixture.h"
#include "orvalis/client/msg_secrets_link.h"
#include "orvalis/persistence/msg_secret_buffer.h"

namespace orvalis::client {
namespace {

using namespace std::chrono_literals;
using testing::FakeDurability;
using testing::VirtualClient;

struct EndDrainCase {
  const char* name;
  std::size_t entries;
  bool drain_mode, deferred, commit_ok, flush_ok, end_of_drain;
  bool durable;
  int commits, flushes, receipts_flushed, left_drain, transitions, deferrals;
};

TEST(EndDrain, CommitsFlushesAndReleasesAsTheBatchStands) {
  const EndDrainCase cases[] = {
      // name                         entries drain deferred commit flush end   durable c  f  rcpt left tr  def
      {"nothing: the cache is flushed", 0, false, false, true, true, false, true, 0, 1, 1, 0, 0, 0},
      {"flush fails", 0, false, false, true, false, false, false, 0, 1, 0, 0, 0, 0},
      {"entries committed", 3, false, false, true, true, false, true, 1, 0, 1, 0, 0, 0},
      {"end of drain leaves drain mode", 3, true, false, true, true, true, true, 1, 0, 1, 1, 0, 0},
      {"failed end of drain defers", 3, true, false, false, true, true, false, 1, 0, 0, 0, 0, 1},
      {"failed commit outside drain", 3, false, false, false, true, true, false, 1, 0, 0, 0, 0, 0},
      {"pending transition completed", 2, true, true, true, true, false, true, 1, 0, 1, 0, 1, 0},
      {"no pending transition", 2, true, false, true, true, false, true, 1, 0, 1, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualClient v;
    auto& b = *v.batch;
    b.entries = c.entries;
    b.drain_mode = c.drain_mode;
    b.deferred = c.deferred;
    b.commit_ok = c.commit_ok;
    b.flush_ok = c.flush_ok;
    auto durable = v.rt->run(end_drain(v.client, c.end_of_drain ? EndDrainGuards::ending_drain() : EndDrainGuards{}));
    ASSERT_TRUE(durable.has_value());
    EXPECT_EQ(*durable, c.durable);
    EXPECT_EQ(b.commits, c.commits);
    EXPECT_EQ(b.flushes, c.flushes);
    EXPECT_EQ(b.receipts_flushed, c.receipts_flushed);
    EXPECT_EQ(b.left_drain, c.left_drain);
    EXPECT_EQ(b.transitions, c.transitions);
    EXPECT_EQ(b.deferrals, c.deferrals);
    EXPECT_EQ(v.logs.contains("End-of-drain commit failed; staying in drain mode"), c.deferrals > 0);
    EXPECT_EQ(v.logs.contains("Failed to flush signal cache (commit_batch): disk full; holding buffered receipts"),
              !c.flush_ok);
    // Every permit is given back.
    EXPECT_EQ(v.client->processing_gate().semaphore->available(), 2u);
  }
}

TEST(EndDrain, StaleGuardsReturnWithoutTouchingTheBatch) {
  for (const bool epoch_guard : {true, false}) {
    VirtualClient v;
    v.batch->entries = 4;
    v.batch->epoch = 7;
    v.batch->counter = 3;
    EndDrainGuards guards = EndDrainGuards::ending_drain();
    if (epoch_guard)
      guards.signal_epoch = 6;
    else
      guards.batch_count = 2;
    auto durable = v.rt->run(end_drain(v.client, guards));
    ASSERT_TRUE(durable.has_value());
    EXPECT_TRUE(*durable);
    EXPECT_EQ(v.batch->commits + v.batch->flushes, 0);
    EXPECT_EQ(v.batch->entries, 4u);
  }
}

TEST(EndDrain, WaitsForABusyHandlerWithAWarningEveryTenSeconds) {
  VirtualClient v;
  v.batch->entries = 1;
  auto busy = v.hold_permit();
  auto out = std::make_shared<std::optional<bool>>();
  v.rt->spawn_detached(
      [](std::shared_ptr<Client> c, std::shared_ptr<std::optional<bool>> o) -> zadazi::runtime::Task<void> {
        o->emplace(co_await end_drain(c));
      }(v.client, out));
  v.rt->run_until_idle();
  v.rt->advance(25s);
  v.rt->run_until_idle();
  EXPECT_FALSE(*out);
  EXPECT_EQ(v.logs.count("Message-processing permit not acquired after 10s (drain_active=true)"), 2u);
  busy->notify_all();
  v.rt->run_until_idle();
  ASSERT_TRUE(*out);
  EXPECT_TRUE(**out);
  EXPECT_EQ(v.batch->committed_entries, 1);
}

TEST(EndDrain, StartsAgainOnAGateReplacedMeanwhile) {
  VirtualClient v;
  v.batch->entries = 2;
  auto busy = v.hold_permit();  // on the old gate, never given back during the commit
  auto out = std::make_shared<std::optional<bool>>();
  v.rt->spawn_detached(
      [](std::shared_ptr<Client> c, std::shared_ptr<std::optional<bool>> o) -> zadazi::runtime::Task<void> {
        o->emplace(co_await end_drain(c));
      }(v.client, out));
  v.rt->run_until_idle();
  const auto old_id = v.client->processing_gate().gate_id;
  auto old_gate = v.client->processing_gate().semaphore;
  v.client->install_processing_gate(std::make_shared<zadazi::runtime::AsyncSemaphore>(2));
  old_gate->close();  // the quiesce's wait on the old gate ends without its permit
  v.rt->run_until_idle();
  ASSERT_TRUE(*out);
  EXPECT_TRUE(**out);
  EXPECT_EQ(v.batch->committed_entries, 2);
  EXPECT_EQ(v.client->processing_gate().gate_id, old_id + 1);
  busy->notify_all();
  v.rt->run_until_idle();
}

constexpr std::string_view kPermitWarning = "Message-processing permit not acquired after 10s (drain_active=false)";

TEST(ProcessingPermit, AFreePermitComesAtOnceAndABlockedCallerWarnsOnce) {
  VirtualClient v(2);
  const ProcessingGate gate = v.client->processing_gate();
  ASSERT_EQ(gate.semaphore->total(), 2u);
  auto first = v.rt->run(acquire_processing_permit_timed(*v.client, gate, false));
  ASSERT_TRUE(first.has_value() && first->has_value()) << "a free permit comes at once";
  EXPECT_EQ((*first)->gate, gate.semaphore);
  EXPECT_EQ(v.logs.count(std::string(kPermitWarning)), 0u);

  auto busy = v.hold_permit();  // takes every permit that is left
  auto second = std::make_shared<std::optional<ProcessingPermit>>();
  v.rt->spawn_detached([](std::shared_ptr<Client> c, ProcessingGate g,
                          std::shared_ptr<std::optional<ProcessingPermit>> out) -> zadazi::runtime::Task<void> {
    *out = co_await acquire_processing_permit_timed(*c, g, false);
  }(v.client, gate, second));
  v.rt->run_until_idle();
  v.rt->advance(25s);
  v.rt->run_until_idle();
  EXPECT_FALSE(second->has_value());
  EXPECT_EQ(v.logs.count(std::string(kPermitWarning)), 1u) << "at most once per call";
  first.reset();
  v.rt->run_until_idle();
  EXPECT_TRUE(second->has_value());
  second->reset();
  busy->notify_all();
  v.rt->run_until_idle();
  EXPECT_EQ(gate.semaphore->available(), gate.semaphore->total());
}

TEST(ProcessingPermit, ADrainWaitsForThePermitsOutAndStartsAgainOnAReplacedGate) {
  VirtualClient v(4);
  std::vector<std::shared_ptr<zadazi::runtime::Event>> busy;
  for (int i = 0; i < 4; ++i) busy.push_back(v.hold_permit());
  auto drained = std::make_shared<std::optional<std::vector<ProcessingPermit>>>();
  v.rt->spawn_detached(
      [](std::shared_ptr<Client> c,
         std::shared_ptr<std::optional<std::vector<ProcessingPermit>>> out) -> zadazi::runtime::Task<void> {
        out->emplace(co_await drain_processing_gate(*c, false));
      }(v.client, drained));
  v.rt->run_until_idle();
  for (int i = 0; i < 3; ++i) {
    busy[i]->notify_all();
    v.rt->run_until_idle();
    EXPECT_FALSE(drained->has_value()) << "permits still out: " << 3 - i;
  }
  // The old gate is replaced (and closed) while the drain still waits for its last permit.
  auto old_gate = v.client->processing_gate().semaphore;
  auto fresh = std::make_shared<zadazi::runtime::AsyncSemaphore>(3);
  v.client->install_processing_gate(fresh);
  old_gate->close();
  v.rt->run_until_idle();
  ASSERT_TRUE(drained->has_value());
  ASSERT_EQ((*drained)->size(), 3u);
  for (const auto& p : **drained) EXPECT_EQ(p.gate, fresh) << "only permits of the new gate";
  EXPECT_EQ(old_gate->available(), old_gate->total() - 1) << "what the drain took of the old gate went back";
  drained->reset();
  EXPECT_EQ(fresh->available(), 3u);
  busy[3]->notify_all();
  v.rt->run_until_idle();
}

TEST(ProcessingPermit, ADrainOfAnEmptyGateReturnsAtOnce) {
  VirtualClient v;
  v.client->install_processing_gate(std::make_shared<zadazi::runtime::AsyncSemaphore>(0));
  auto drained = v.rt->run(drain_processing_gate(*v.client, true));
  ASSERT_TRUE(drained.has_value());
  EXPECT_TRUE(drained->empty());
  v.client->install_processing_gate(std::make_shared<zadazi::runtime::AsyncSemaphore>(2));  // for the teardown
}

TEST(TeardownCommit, TimesOutWhileAHandlerHoldsItsPermit) {
  VirtualClient v;
  v.batch->entries = 3;
  auto busy = v.hold_permit();
  const auto before = v.rt->now();
  auto result = std::make_shared<std::optional<ShutdownStepOutcome>>();
  v.rt->spawn_detached([](std::shared_ptr<Client> c,
                          std::shared_ptr<std::optional<ShutdownStepOutcome>> o) -> zadazi::runtime::Task<void> {
    o->emplace(co_await commit_drain_batch_on_teardown(c, kReconnectDrainLimit));
  }(v.client, result));
  v.rt->run_until_idle();
  v.rt->advance(1999ms);
  v.rt->run_until_idle();
  EXPECT_FALSE(*result);
  v.rt->advance(1ms);
  v.rt->run_until_idle();
  ASSERT_TRUE(*result);
  EXPECT_EQ(**result, ShutdownStepOutcome::TimedOut);
  EXPECT_EQ(v.rt->now() - before, 2s);
  EXPECT_TRUE(v.logs.contains("Timed out committing the inbound drain batch during teardown; leaving entries"));
  EXPECT_EQ(v.batch->entries, 3u);                                    // left for the settle
  EXPECT_EQ(v.client->processing_gate().semaphore->available(), 1u);  // the busy handler's alone
  busy->notify_all();
  v.rt->run_until_idle();
}

TEST(TeardownCommit, OutcomeFollowsDurability) {
  for (const bool ok : {true, false}) {
    VirtualClient v;
    v.batch->entries = 1;
    v.batch->commit_ok = ok;
    auto outcome = v.rt->run(commit_drain_batch_on_teardown(v.client, kDisconnectDrainLimit));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, ok ? ShutdownStepOutcome::Completed : ShutdownStepOutcome::Failed);
  }
}

struct SettleCase {
  const char* name;
  std::size_t entries;
  bool commit_ok, flush_ok;
  std::size_t arrive_during_commit;
  ShutdownStepOutcome outcome;
  int resets, flushes, receipts_flushed, trims;
  const char* log;
};

TEST(TeardownSettle, CommitsFlushesOrDropsTheSignalState) {
  const SettleCase cases[] = {
      {"nothing drained", 0, true, true, 0, ShutdownStepOutcome::Completed, 0, 1, 1, 1, nullptr},
      {"drained and durable", 2, true, true, 0, ShutdownStepOutcome::Completed, 0, 1, 1, 1, nullptr},
      {"commit fails", 2, false, true, 0, ShutdownStepOutcome::Failed, 1, 0, 0, 0,
       "dropping unflushed Signal state for uncommitted drain entries; the server redelivers them"},
      {"entries arrive meanwhile", 2, true, true, 1, ShutdownStepOutcome::Failed, 1, 0, 0, 0,
       "dropping unflushed Signal state for uncommitted drain entries"},
      {"flush fails: cache kept", 0, true, false, 0, ShutdownStepOutcome::Failed, 0, 1, 0, 0,
       "signal cache flush failed, keeping cache to avoid dropping Signal state: disk full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualClient v;
    auto& b = *v.batch;
    b.entries = c.entries;
    b.drain_mode = true;
    b.commit_ok = c.commit_ok;
    b.flush_ok = c.flush_ok;
    b.arrive_during_commit = c.arrive_during_commit;
    auto outcome = v.rt->run(settle_inbound_drain(v.client));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, c.outcome);
    EXPECT_EQ(b.resets, c.resets);
    EXPECT_EQ(b.flushes, c.flushes);
    EXPECT_EQ(b.receipts_flushed, c.receipts_flushed);
    EXPECT_EQ(b.trims, c.trims);
    EXPECT_FALSE(b.drain_mode);
    if (c.log) {
      EXPECT_TRUE(v.logs.contains(c.log));
    }
  }
}

TEST(TeardownSettle, AStuckSettleDropsTheDirtyCacheAfterFiveSeconds) {
  VirtualClient v;
  v.batch->entries = 1;
  v.batch->hang = true;
  auto result = std::make_shared<std::optional<ShutdownStepOutcome>>();
  v.rt->spawn_detached([](std::shared_ptr<Client> c,
                          std::shared_ptr<std::optional<ShutdownStepOutcome>> o) -> zadazi::runtime::Task<void> {
    o->emplace(co_await settle_inbound_drain(c));
  }(v.client, result));
  v.rt->run_until_idle();
  v.rt->advance(4900ms);
  v.rt->run_until_idle();
  EXPECT_FALSE(*result);
  v.rt->advance(100ms);
  v.rt->run_until_idle();
  ASSERT_TRUE(*result);
  EXPECT_EQ(**result, ShutdownStepOutcome::TimedOut);
  EXPECT_EQ(v.batch->resets, 1);
  EXPECT_TRUE(v.logs.contains("Timed out settling the inbound drain during teardown; dropping the dirty Signal cache"));
}

TEST(Disconnect, AHangingInboundCommitTimesOutAndTheDisconnectGoesOn) {
  VirtualClient v;
  v.batch->entries = 1;
  v.batch->hang = true;
  auto report = std::make_shared<std::optional<ShutdownReport>>();
  const auto before = v.rt->now();
  v.rt->spawn_detached(
      [](std::shared_ptr<Client> c, std::shared_ptr<std::optional<ShutdownReport>> o) -> zadazi::runtime::Task<void> {
        o->emplace(co_await c->disconnect());
      }(v.client, report));
  v.rt->run_until_idle();
  for (int i = 0; i < 10 && !*report; ++i) {
    ASSERT_TRUE(v.rt->advance_to_next_timer());
    v.rt->run_until_idle();
  }
  ASSERT_TRUE(*report);
  EXPECT_EQ((*report)->inbound, ShutdownStepOutcome::TimedOut);
  EXPECT_EQ((*report)->outbound, ShutdownStepOutcome::Completed);
  // The commit's 5 s, and at most the teardown's own 5 s settle on top.
  EXPECT_GE(v.rt->now() - before, 5s);
  EXPECT_LE(v.rt->now() - before, 10s);
  EXPECT_EQ(v.batch->shutdowns, 1);
  EXPECT_EQ(v.client->lifecycle().readiness(), Readiness::Idle);
  EXPECT_TRUE(v.logs.contains("Timed out committing the inbound drain batch during teardown"));
}

TEST(Disconnect, WritesTheBufferedMessageSecretsLast) {
  VirtualClient v;
  auto buffer = msg_secret_buffer(*v.client);
  ASSERT_TRUE(buffer);
  const std::array<std::uint8_t, 32> secret{4, 2};
  store::MsgSecretEntry entry{store::share_text("c@s.whatsapp.net"),
                              store::share_text("s@s.whatsapp.net"),
                              store::share_text("m1"),
                              store::MessageSecret(secret),
                              0,
                              0};
  ASSERT_TRUE(std::holds_alternative<persistence::InsertAccepted>(buffer->insert(std::move(entry), 64)));
  auto report = std::make_shared<std::optional<ShutdownReport>>();
  v.rt->spawn_detached(
      [](std::shared_ptr<Client> c, std::shared_ptr<std::optional<ShutdownReport>> o) -> zadazi::runtime::Task<void> {
        o->emplace(co_await c->disconnect());
      }(v.client, report));
  v.rt->run_until_idle();
  ASSERT_TRUE(*report);
  EXPECT_EQ((*report)->message_secrets.failed_batches, 0u);
  EXPECT_FALSE((*report)->message_secrets.first_error);
  EXPECT_EQ(buffer->size(), 0u);
  auto stored = v.rt->run(v.disk.store->get_msg_secret("c@s.whatsapp.net", "s@s.whatsapp.net", "m1"));
  ASSERT_TRUE(stored && stored->has_value() && stored->value().has_value());
  EXPECT_EQ((*stored)->value().secret.array(), secret);
}

TEST(Reconnect, CommitsTheDrainAndOpensAFreshFlushScope) {
  VirtualClient v;
  v.batch->entries = 2;
  auto old_scope = client_flush_scope(*v.client);
  auto listener = v.client->reconnect_request_event().listen();
  ASSERT_TRUE(v.rt->run(v.client->reconnect()));
  EXPECT_EQ(v.batch->committed_entries, 2);
  EXPECT_TRUE(old_scope->closed());
  EXPECT_FALSE(client_flush_scope(*v.client)->closed());
  EXPECT_TRUE(v.client->connection_token().is_cancelled());
  EXPECT_TRUE(listener.notified());
  EXPECT_TRUE(v.client->lifecycle().snapshot() & snapshot_bit::ExpectedDisconnect);
}

}  // namespace
}  // namespace orvalis::client
