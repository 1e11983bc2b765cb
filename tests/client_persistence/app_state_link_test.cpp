// The client's app-state entries through a real client logged in to the stand-in over a real store file:
// the resync waits for the login and goes to the installed sync, the non-critical sync holds to its
// connection, and snapshot recoveries are applied one at a time in arrival order.
#include "orvalis/client/app_state_link.h"

#include <gtest/gtest.h>
#include <orvalis/client/client.h>
#include <orvalis/core/lifecycle.h>
#include <platform/log/testing.h>
#include <zadazi/runtime/asio_runtime.h>
#include <zadazi/runtime/event.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "client_run.h"

namespace orvalis::client {
namespace {

using namespace std::chrono_literals;
using persistence::WAPatchName;
using zadazi::runtime::Task;
namespace cs = velmora_test::chat_server;

// Records every call; recoveries wait at the gate until the test opens it.
class RecordingSync final : public AppStateSync {
 public:
  struct Synced {
    std::vector<WAPatchName> names;
    bool flag;
  };
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<Synced> synced;
  std::vector<std::pair<std::uint64_t, bool>> settled;
  std::vector<std::string> answered;  // the payloads' data as text
  std::vector<WAPatchName> spawned;
  std::atomic<bool> gate_open{true};
  std::atomic<bool> fail_next{false};  // the next answer fails, which ends the worker early
  zadazi::runtime::Event gate;

  Task<persistence::AppStateSyncResult> sync_app_state(std::vector<WAPatchName> names, bool flag) override {
    record([&] { synced.push_back({std::move(names), flag}); });
    persistence::AppStateSyncResult done = persistence::AppStateSyncReport{flag, false};
    co_return done;
  }
  void settle_app_state_bootstrap(std::uint64_t generation, bool incomplete) override {
    record([&] { settled.emplace_back(generation, incomplete); });
  }
  void schedule_app_state_sync(std::vector<WAPatchName>, bool, const persistence::AppStateSyncResult&,
                               std::string_view) override {}
  Task<void> answer_snapshot_recovery(persistence::SnapshotRecovery payload) override {
    for (;;) {
      auto listener = gate.listen();
      if (gate_open) break;
      co_await listener.wait();
    }
    if (fail_next.exchange(false)) throw std::runtime_error("answer failed");
    std::string text(payload.data.begin(), payload.data.end());
    if (text.size() > 16) text = "large";
    record([&] { answered.push_back(std::move(text)); });
  }
  void spawn_app_state_task(WAPatchName collection) override {
    record([&] { spawned.push_back(collection); });
  }

  template <typename Pred>
  bool wait(Pred pred) {
    std::unique_lock lock(mutex);
    // Bounds a hung sync only; a loaded machine can take long over a healthy one.
    return changed.wait_for(lock, 60s, [&] { return pred(); });
  }

 private:
  template <typename F>
  void record(F f) {
    {
      std::lock_guard lock(mutex);
      f();
    }
    changed.notify_all();
  }
};

persistence::SnapshotRecovery recovery(std::string_view text, std::size_t size = 0) {
  persistence::SnapshotRecovery r;
  r.collection = WAPatchName::Regular;
  std::vector<std::uint8_t> bytes(text.begin(), text.end());
  bytes.resize(std::max(size, bytes.size()));
  r.data = zadazi::base::Bytes::from_vector(std::move(bytes));
  return r;
}

struct LoggedIn : testing::LoggedInRig {
  std::shared_ptr<RecordingSync> sync = std::make_shared<RecordingSync>();

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start_server());
    start_client();
  }
};

// A resync asked for before the login waits for it, then syncs through the installed sync; Unknown is refused
// whole; without a sync the resync fails and says why.
TEST_F(LoggedIn, ResyncWaitsForTheLoginAndGoesToTheInstalledSync) {
  auto& client = *run->client;
  install_app_state_sync(client, sync);

  auto promise = std::make_shared<std::promise<persistence::ResyncOutcome>>();
  auto outcome = promise->get_future();
  rt->spawn_detached([](std::shared_ptr<Client> c, decltype(promise) p) -> Task<void> {
    // Named before the suspension: g++ 12 mishandles a braced list inside a co_await expression.
    std::vector<WAPatchName> names{WAPatchName::CriticalBlock, WAPatchName::Regular};
    auto done = co_await resync_app_state(*c, std::move(names), true);
    p->set_value(std::move(done));
  }(run->client, promise));
  EXPECT_EQ(outcome.wait_for(200ms), std::future_status::timeout) << "no connection yet";
  run_client();
  ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
  auto done = outcome.get();
  ASSERT_TRUE(std::holds_alternative<persistence::ResyncDone>(done));
  EXPECT_TRUE(std::get<persistence::ResyncDone>(done).flag);
  {
    std::lock_guard lock(sync->mutex);
    ASSERT_EQ(sync->synced.size(), 1u);
    EXPECT_EQ(sync->synced[0].names, (std::vector{WAPatchName::CriticalBlock, WAPatchName::Regular}));
  }

  auto unknown_run = rt->block_on(resync_app_state(client, {WAPatchName::Regular, WAPatchName::Unknown}, false));
  ASSERT_TRUE(unknown_run);
  auto& unknown = *unknown_run;
  ASSERT_TRUE(std::holds_alternative<std::string>(unknown));
  EXPECT_EQ(std::get<std::string>(unknown), persistence::kUnknownCollectionText);
  {
    std::lock_guard lock(sync->mutex);
    EXPECT_EQ(sync->synced.size(), 1u) << "nothing of a refused list is synced";
  }

  install_app_state_sync(client, nullptr);
  auto none_run = rt->block_on(resync_app_state(client, {WAPatchName::Regular}, false));
  ASSERT_TRUE(none_run);
  auto& none = *none_run;
  ASSERT_TRUE(std::holds_alternative<std::string>(none));
  EXPECT_EQ(std::get<std::string>(none), kNoAppStateSync);
}

// The sync after login: one of an earlier connection syncs nothing; one of the current connection syncs the
// given collections and the regular ones after them, then settles the bootstrap.
TEST_F(LoggedIn, NonCriticalSyncHoldsToItsConnection) {
  auto& client = *run->client;
  install_app_state_sync(client, sync);
  run_client();
  for (int i = 0; i < 1000 && client.lifecycle().readiness() != Readiness::Ready; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(client.lifecycle().readiness(), Readiness::Ready);
  const std::uint64_t generation = client.lifecycle().generation_cell()->load();

  start_non_critical_sync(client, {WAPatchName::CriticalUnblockLow}, generation + 1, true);
  start_non_critical_sync(client, {WAPatchName::CriticalUnblockLow}, generation, true);
  ASSERT_TRUE(sync->wait([&] { return !sync->settled.empty(); }));
  std::lock_guard lock(sync->mutex);
  ASSERT_EQ(sync->synced.size(), 1u) << "the other connection's sync ran";
  EXPECT_EQ(sync->synced[0].names, (std::vector{WAPatchName::CriticalUnblockLow, WAPatchName::RegularLow,
                                                WAPatchName::RegularHigh, WAPatchName::Regular}));
  ASSERT_EQ(sync->settled.size(), 1u);
  EXPECT_EQ(sync->settled[0].first, generation);
}

// Recoveries offered while the first is applied queue behind it and are applied in arrival order by the one
// worker; an unrequested one too large for the queue is refused, and once the queue is drained the worker
// schedules the plain syncs of the collections it may have carried. Without a sync they are dropped.
TEST_F(LoggedIn, SnapshotRecoveriesAreAppliedInOrderAndARefusalResyncs) {
  using Offer = persistence::SnapshotRecoveryQueue::Offer;
  auto& client = *run->client;
  install_app_state_sync(client, sync);
  sync->gate_open = false;
  EXPECT_EQ(offer_snapshot_recovery(client, recovery("one"), false), Offer::StartWorker);
  EXPECT_EQ(offer_snapshot_recovery(client, recovery("two"), false), Offer::Queued);
  EXPECT_EQ(offer_snapshot_recovery(client, recovery("three"), true), Offer::Queued);
  EXPECT_EQ(offer_snapshot_recovery(client, recovery("big", kSnapshotRecoveryQueueBytes + 1), false), Offer::Refused);
  EXPECT_EQ(offer_snapshot_recovery(client, recovery("large", kSnapshotRecoveryQueueBytes + 1), true), Offer::Queued)
      << "a requested recovery is never refused";
  sync->gate_open = true;
  sync->gate.notify_all();
  ASSERT_TRUE(sync->wait([&] { return sync->spawned.size() == 4; }));
  {
    std::lock_guard lock(sync->mutex);
    EXPECT_EQ(sync->answered, (std::vector<std::string>{"one", "two", "three", "large"}));
    EXPECT_EQ(sync->spawned, (std::vector{WAPatchName::RegularLow, WAPatchName::RegularHigh, WAPatchName::Regular,
                                          WAPatchName::CriticalUnblockLow}));
  }

  platform::log::testing::CapturingLogger logger;
  platform::log::testing::ScopedLogger log_scope(&logger, platform::log::Level::Info);
  install_app_state_sync(client, nullptr);
  EXPECT_EQ(offer_snapshot_recovery(client, recovery("lost"), true), Offer::StartWorker) << "the worker had ended";
  bool logged = false;
  for (int i = 0; i < 500 && !logged; ++i) {
    for (const auto& r : logger.take())
      if (r.message == "Dropping a snapshot recovery for Regular: app-state sync is not available in this client")
        logged = true;
    if (!logged) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(logged);
}

// A worker whose answer fails ends before its queue is drained: what it left is dropped with the warning, the
// four collections a dropped reply may have carried are synced again, and the next recovery starts a worker.
TEST_F(LoggedIn, ARecoveryWorkerThatEndsEarlyDropsItsQueueAndResyncs) {
  using Offer = persistence::SnapshotRecoveryQueue::Offer;
  auto& client = *run->client;
  install_app_state_sync(client, sync);
  platform::log::testing::CapturingLogger logger;
  platform::log::testing::ScopedLogger log_scope(&logger, platform::log::Level::Info);
  sync->gate_open = false;
  sync->fail_next = true;
  EXPECT_EQ(offer_snapshot_recovery(client, recovery("one"), false), Offer::StartWorker);
  EXPECT_EQ(offer_snapshot_recovery(client, recovery("two"), false), Offer::Queued);
  EXPECT_EQ(offer_snapshot_recovery(client, recovery("three"), true), Offer::Queued);
  sync->gate_open = true;
  sync->gate.notify_all();
  ASSERT_TRUE(sync->wait([&] { return sync->spawned.size() == 4; }));
  {
    std::lock_guard lock(sync->mutex);
    EXPECT_TRUE(sync->answered.empty());
    EXPECT_EQ(sync->spawned, (std::vector{WAPatchName::RegularLow, WAPatchName::RegularHigh, WAPatchName::Regular,
                                          WAPatchName::CriticalUnblockLow}));
  }
  int warned = 0;
  for (const auto& r : logger.take())
    if (r.target == persistence::kPdoLogTarget &&
        r.message == "The unrequested snapshot recovery drainer ended early; dropped 2 queued replies")
      ++warned;
  EXPECT_EQ(warned, 1);

  EXPECT_EQ(offer_snapshot_recovery(client, recovery("four"), false), Offer::StartWorker)
      << "the worker that ended early is no longer marked running";
  ASSERT_TRUE(sync->wait([&] { return sync->answered.size() == 1; }));
  std::lock_guard lock(sync->mutex);
  EXPECT_EQ(sync->answered, std::vector<std::string>{"four"});
}

}  // namespace
}  // namespace orvalis::client
