// Signal maintenance through a real client connected to the stand-in over a real store file: it waits for
// the handlers' permits, commits the pending inbound rows before it returns, holds every permit while its
// guard lives, and refuses in the cases where going on would change Signal state behind a handler's back.
#include "orvalis/client/signal_maintenance.h"

#include <gtest/gtest.h>
#include <orvalis/client/client.h>
#include <orvalis/client/devices_link.h>
#include <orvalis/client/inbound_durability.h>
#include <orvalis/client/persistence_ops.h>
#include <orvalis/core/lifecycle.h>
#include <zadazi/runtime/asio_runtime.h>
#include <zadazi/store/signal_cache.h>

#include <future>
#include <thread>

#include "client_run.h"
#include "quiet_durability.h"

namespace orvalis::client {
namespace {

using namespace std::chrono_literals;
using zadazi::runtime::Task;
using Outcome = std::expected<SignalMaintenanceGuard, SignalMaintenanceEntryError>;

// The receive path's batch as far as maintenance sees it: pending rows and whether committing them works.
class PendingRows final : public testing::QuietDurability {
 public:
  std::atomic<std::size_t> entries{0};
  std::atomic<bool> commit_ok{true};
  std::atomic<int> commits{0};
  // Permits free while the commit ran: none, when maintenance holds them all.
  std::atomic<std::size_t> free_during_commit{99};
  std::shared_ptr<zadazi::runtime::AsyncSemaphore> gate;

  TakenEntries take_uncommitted() override { return {nullptr, entries.exchange(0), false}; }
  bool has_uncommitted() const override { return entries.load() > 0; }
  Task<bool> commit(TakenEntries taken) override {
    ++commits;
    if (gate) free_during_commit = gate->available();
    if (!commit_ok) entries += taken.count;  // left for the server's redelivery
    co_return commit_ok.load();
  }
};

struct Maintenance : testing::ClientRig {
  std::unique_ptr<testing::ClientRun> run;
  std::shared_ptr<PendingRows> rows = std::make_shared<PendingRows>();

  void SetUp() override {
    ClientRig::SetUp();
    run = std::make_unique<testing::ClientRun>(rt, dir.path(), *server);
    ASSERT_TRUE(run->client);
    auto connected = rt->block_on(run->client->connect());
    ASSERT_TRUE(connected && connected->has_value());
    auto conn = server->wait_connection(0, 5s);
    ASSERT_TRUE(conn && conn->wait_established(5s));
    install_inbound_durability(*run->client, rows);
  }
  void TearDown() override {
    run.reset();
    ClientRig::TearDown();
  }

  std::future<Outcome> start() {
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    rt->spawn_detached([](std::shared_ptr<Client> c, std::shared_ptr<std::promise<Outcome>> p) -> Task<void> {
      p->set_value(co_await enter_signal_maintenance(std::move(c)));
    }(run->client, promise));
    return future;
  }
};

// A handler holds a permit; maintenance waits for it, then commits the two pending rows with every permit
// held, and inbound processing (a new permit) resumes only when the guard is dropped.
TEST_F(Maintenance, WaitsForHandlersCommitsPendingRowsAndHoldsEveryPermit) {
  auto& client = *run->client;
  const ProcessingGate gate = client.processing_gate();
  rows->gate = gate.semaphore;
  rows->entries = 2;
  auto handler = rt->block_on(gate.semaphore->acquire());
  ASSERT_TRUE(handler && handler->has_value());

  auto entered = start();
  EXPECT_EQ(entered.wait_for(100ms), std::future_status::timeout) << "a handler still runs";
  EXPECT_EQ(rows->commits.load(), 0);
  handler->reset();
  ASSERT_EQ(entered.wait_for(5s), std::future_status::ready);
  std::optional<Outcome> guard(entered.get());
  ASSERT_TRUE(guard->has_value()) << message(guard->error());
  EXPECT_EQ(rows->commits.load(), 1);
  EXPECT_EQ(rows->free_during_commit.load(), 0u);
  EXPECT_FALSE(rows->has_uncommitted());
  EXPECT_EQ(gate.semaphore->available(), 0u);

  auto promise = std::make_shared<std::promise<void>>();
  auto resumed = promise->get_future();
  rt->spawn_detached([](std::shared_ptr<Client> c, std::shared_ptr<std::promise<void>> p) -> Task<void> {
    auto permit = co_await acquire_current_processing_permit(*c);
    p->set_value();
  }(run->client, promise));
  EXPECT_EQ(resumed.wait_for(100ms), std::future_status::timeout) << "processing stays stopped";
  guard.reset();
  EXPECT_EQ(resumed.wait_for(5s), std::future_status::ready);
}

// The gate replaced while maintenance waited (processing restarted): the old gate's permits stop nothing,
// so maintenance starts again on the new gate.
TEST_F(Maintenance, AReplacedGateIsWaitedOnAgain) {
  auto& client = *run->client;
  const ProcessingGate old_gate = client.processing_gate();
  auto held = rt->block_on(old_gate.semaphore->acquire_all());
  ASSERT_TRUE(held && held->has_value());
  auto entered = start();
  EXPECT_EQ(entered.wait_for(100ms), std::future_status::timeout);
  client.install_processing_gate(std::make_shared<zadazi::runtime::AsyncSemaphore>(3));
  const ProcessingGate new_gate = client.processing_gate();
  held->reset();
  ASSERT_EQ(entered.wait_for(5s), std::future_status::ready);
  auto guard = entered.get();
  ASSERT_TRUE(guard.has_value()) << message(guard.error());
  EXPECT_EQ(guard->permits.count(), 3u);
  EXPECT_EQ(new_gate.semaphore->available(), 0u);
  EXPECT_EQ(old_gate.semaphore->available(), old_gate.semaphore->total());
}

// Work inside the scope checks it again: a processing gate replaced since entry (or another connection)
// means the scope no longer holds inbound processing, and hosted identity work refuses to go on.
TEST_F(Maintenance, TheScopeIsCurrentUntilTheGateIsReplaced) {
  auto& client = *run->client;
  const ProcessingGate old_gate = client.processing_gate();  // its permits are handed back to it at the end
  auto entered = rt->block_on(enter_signal_maintenance(run->client));
  ASSERT_TRUE(entered && entered->has_value());
  const SignalMaintenanceGuard& scope = **entered;
  auto hosted = hosted_signal(client, scope);
  ASSERT_TRUE(hosted.has_value());
  EXPECT_TRUE(devices::read_write_watermark(*hosted->cache->identity_journal()).valid);
  EXPECT_TRUE(signal_scope_current(client, scope));
  EXPECT_TRUE(hosted->scope_current());
  client.install_processing_gate(std::make_shared<zadazi::runtime::AsyncSemaphore>(3));
  EXPECT_FALSE(signal_scope_current(client, scope));
  EXPECT_FALSE(hosted->scope_current());
}

// A guard held while its gate is replaced (a teardown restarts processing) gives its permits back into the
// gate it took them from, which must still be there when the guard goes.
TEST_F(Maintenance, AGuardKeepsItsGateAliveAfterTheGateIsReplaced) {
  auto& client = *run->client;
  std::weak_ptr<zadazi::runtime::AsyncSemaphore> old_gate = client.processing_gate().semaphore;
  auto entered = rt->block_on(enter_signal_maintenance(run->client));
  ASSERT_TRUE(entered && entered->has_value());
  client.install_processing_gate(std::make_shared<zadazi::runtime::AsyncSemaphore>(3));
  EXPECT_FALSE(old_gate.expired()) << "the guard's permits still belong to the old gate";
  entered.reset();
  EXPECT_TRUE(old_gate.expired());
}

// Each refusal gives every permit back and leaves the pending rows where they were.
TEST_F(Maintenance, RefusalsGiveThePermitsBack) {
  auto& client = *run->client;
  {
    SCOPED_TRACE("called inside an inbound durability hook: refused without waiting");
    const ProcessingGate gate = client.processing_gate();
    auto held = rt->block_on(gate.semaphore->acquire_all());  // a wait would never end
    ASSERT_TRUE(held && held->has_value());
    std::optional<zadazi::runtime::Task<Outcome>> call;
    {
      InboundHookMark mark(client);
      EXPECT_TRUE(inbound_hook_running(client));
      call.emplace(enter_signal_maintenance(run->client));
    }
    EXPECT_FALSE(inbound_hook_running(client)) << "the mark ends with its scope";
    auto ran = rt->block_on(std::move(*call));
    ASSERT_TRUE(ran);
    auto& outcome = *ran;
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), SignalMaintenanceEntryError::InsideInboundHook);
    EXPECT_EQ(message(outcome.error()),
              "Signal maintenance cannot run inside an inbound durability hook; retry from a control task");
    EXPECT_EQ(rows->commits.load(), 0);
  }
  {
    SCOPED_TRACE("pending rows do not commit");
    rows->entries = 3;
    rows->commit_ok = false;
    auto ran = rt->block_on(enter_signal_maintenance(run->client));
    ASSERT_TRUE(ran);
    auto& outcome = *ran;
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), SignalMaintenanceEntryError::RowsNotCommitted);
    EXPECT_EQ(message(outcome.error()), "pending inbound rows could not commit before Signal maintenance");
    EXPECT_EQ(rows->entries.load(), 3u);
    const ProcessingGate gate = client.processing_gate();
    EXPECT_EQ(gate.semaphore->available(), gate.semaphore->total());
    rows->commit_ok = true;
  }
  {
    SCOPED_TRACE("the live connection is taken apart while maintenance waits");
    const ProcessingGate old_gate = client.processing_gate();
    auto held = rt->block_on(old_gate.semaphore->acquire_all());
    ASSERT_TRUE(held && held->has_value());
    auto entered = start();
    EXPECT_EQ(entered.wait_for(100ms), std::future_status::timeout);
    const std::uint64_t before = client.lifecycle().generation_cell()->load();
    auto cleaned = std::async(std::launch::async, [&] {
      return rt->block_on(
          client.cleanup_connection_state(CleanupTarget::connection(client.lifecycle().current_connection())));
    });
    for (int i = 0; i < 500 && client.lifecycle().generation_cell()->load() == before; ++i)
      std::this_thread::sleep_for(10ms);
    ASSERT_NE(client.lifecycle().generation_cell()->load(), before);
    held->reset();  // maintenance is served first, finds another connection, and lets the teardown go on
    ASSERT_EQ(entered.wait_for(5s), std::future_status::ready);
    auto outcome = entered.get();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), SignalMaintenanceEntryError::ConnectionChanged);
    EXPECT_EQ(message(outcome.error()), "connection changed while entering Signal maintenance");
    ASSERT_EQ(cleaned.wait_for(10s), std::future_status::ready);
    (void)cleaned.get();
    EXPECT_EQ(old_gate.semaphore->available(), old_gate.semaphore->total());
    const ProcessingGate gate = client.processing_gate();
    EXPECT_EQ(gate.semaphore->available(), gate.semaphore->total());
  }
}

}  // namespace
}  // namespace orvalis::client
