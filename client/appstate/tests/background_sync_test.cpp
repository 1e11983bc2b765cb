// The background retries on a virtual clock: back-off 1, 2, 4 ... seconds, at most 8 counted attempts and
// 32 passes, passes that never reach the server uncounted, a reconnect dropping the pass's outcome and the
// bootstrap with it, the event of what stayed unsynced, and a host that went away ending the task.
#include "orvalis/appstate/background_sync.h"

#include <gtest/gtest.h>
#include <zadazi/runtime/test_runtime.h>

#include <deque>

namespace orvalis::appstate {
namespace {

using namespace std::chrono_literals;
using zadazi::base::DynError;
using zadazi::runtime::Task;

class Host final : public BackgroundSyncHost {
 public:
  explicit Host(zadazi::runtime::TestRuntime& rt) : rt_(rt) {}
  bool logged_in = true;
  std::uint64_t gen = 1;
  std::function<AppStateSyncOutcome(const std::vector<WAPatchName>&)> answer;  // the sync's outcome
  std::function<void()> during_sync;
  std::deque<std::expected<bool, DynError>> fetches;  // deferred; empty: completed
  std::vector<std::int64_t> sync_times;               // seconds of the clock at each sync
  std::vector<client::AppStateSyncErrorEvent> events;
  std::vector<bool> settled;
  CollectionWriterRegistry* registry = nullptr;

  bool finished() const override { return false; }
  std::uint64_t generation() const override { return gen; }
  bool logged_in_on_current_connection() const override { return logged_in; }
  bool lifecycle_bit() const override { return true; }
  Task<std::expected<AppStateSyncOutcome, DynError>> sync_app_state(SyncScope, std::vector<WAPatchName> collections,
                                                                    bool, bool) override {
    sync_times.push_back(std::chrono::duration_cast<std::chrono::seconds>(rt_.now()).count());
    if (during_sync) during_sync();
    co_return answer(collections);
  }
  Task<Reservation> reserve_app_state_collection(WAPatchName collection) override {
    auto held = registry->try_reserve(collection, WriterKind::Sync);
    if (auto* g = std::get_if<CollectionWriterGuard>(&held)) co_return Reservation(std::move(*g));
    co_return NotReserved{false};
  }
  Task<std::expected<bool, DynError>> fetch_app_state_patch_batch(WAPatchName, bool) override {
    sync_times.push_back(std::chrono::duration_cast<std::chrono::seconds>(rt_.now()).count());
    if (fetches.empty()) co_return false;
    auto next = std::move(fetches.front());
    fetches.pop_front();
    co_return next;
  }
  void publish(client::AppStateSyncErrorEvent event) override { events.push_back(std::move(event)); }
  void settle_app_state_bootstrap(const SyncScope&, bool had_failure) override { settled.push_back(had_failure); }
  void log_skipped_operation(std::string_view, const DynError&) override {}

 private:
  zadazi::runtime::TestRuntime& rt_;
};

AppStateSyncOutcome retryable(const std::vector<WAPatchName>& names) {
  AppStateSyncOutcome o;
  o.retryable = names;
  o.asked_server = true;
  return o;
}

struct BackgroundSyncTest : ::testing::Test {
  std::shared_ptr<zadazi::runtime::TestRuntime> rt = std::make_shared<zadazi::runtime::TestRuntime>();
  std::shared_ptr<CollectionWriterRegistry> registry = std::make_shared<CollectionWriterRegistry>();
  std::shared_ptr<Host> host = std::make_shared<Host>(*rt);

  void SetUp() override { host->registry = registry.get(); }
  void drain() {
    rt->run_until_idle();
    while (rt->advance_to_next_timer()) {
    }
  }
};

TEST_F(BackgroundSyncTest, ABatchThatStaysRetryableMakesEightAttemptsThenReportsWhatIsLeft) {
  host->answer = retryable;
  rt->spawn_detached(retry_app_state_batch(host, rt, SyncScope{std::nullopt, 1}, {WAPatchName::Regular}, false, false));
  drain();
  EXPECT_EQ(host->sync_times, (std::vector<std::int64_t>{1, 3, 7, 15, 31, 63, 127, 255}));
  ASSERT_EQ(host->events.size(), 9u) << "one per pass, then the exhausted one";
  EXPECT_EQ(host->events.back().retryable, std::vector<std::string>{"regular"});
  EXPECT_TRUE(host->events.back().fatal.empty());
  EXPECT_TRUE(host->events.back().lifecycle_bit);
}

TEST_F(BackgroundSyncTest, PassesThatNeverReachTheServerUseUpThePassesWithoutCounting) {
  host->logged_in = false;
  host->answer = retryable;
  rt->spawn_detached(retry_app_state_batch(host, rt, SyncScope{std::nullopt, 1}, {WAPatchName::Regular}, false, false));
  drain();
  EXPECT_TRUE(host->sync_times.empty());
  EXPECT_EQ(rt->now(), std::chrono::nanoseconds(32s)) << "32 passes of one second each";
  ASSERT_EQ(host->events.size(), 1u);
}

TEST_F(BackgroundSyncTest, TheLastCollectionSyncedSettlesTheBootstrapOnce) {
  int calls = 0;
  host->answer = [&](const std::vector<WAPatchName>& names) {
    AppStateSyncOutcome o;
    o.asked_server = true;
    if (++calls == 1) {
      o.retryable = {names.back()};
      o.skipped = {names.front()};
    } else {
      o.synced = names;
    }
    return o;
  };
  rt->spawn_detached(retry_app_state_batch(host, rt, SyncScope{std::nullopt, 1},
                                           {WAPatchName::CriticalBlock, WAPatchName::Regular}, true, false));
  drain();
  EXPECT_EQ(host->sync_times, (std::vector<std::int64_t>{1, 3}));
  EXPECT_EQ(host->settled, std::vector<bool>{true}) << "a skipped collection was a failure";
  ASSERT_EQ(host->events.size(), 1u);
  EXPECT_EQ(host->events[0].skipped, std::vector<std::string>{"critical_block"});
}

TEST_F(BackgroundSyncTest, AReconnectDropsThePassAndTheBootstrap) {
  int calls = 0;
  host->answer = [&](const std::vector<WAPatchName>& names) {
    AppStateSyncOutcome o;
    o.asked_server = true;
    (++calls == 1 ? o.retryable : o.synced) = names;
    return o;
  };
  host->during_sync = [&] {
    if (calls == 0) ++host->gen;
  };
  rt->spawn_detached(retry_app_state_batch(host, rt, SyncScope{std::nullopt, 1}, {WAPatchName::Regular}, true, false));
  drain();
  EXPECT_EQ(host->sync_times.size(), 2u);
  EXPECT_TRUE(host->events.empty()) << "the first outcome was dropped";
  EXPECT_TRUE(host->settled.empty()) << "the bootstrap belongs to the old connection";
}

TEST_F(BackgroundSyncTest, AGoneHostEndsTheRetryWhileItSleeps) {
  host->answer = retryable;
  std::weak_ptr<Host> weak = host;
  rt->spawn_detached(retry_app_state_batch(weak, rt, SyncScope{std::nullopt, 1}, {WAPatchName::Regular}, false, false));
  rt->run_until_idle();
  host.reset();
  EXPECT_TRUE(weak.expired()) << "the sleeping task holds no strong reference";
  drain();
  EXPECT_EQ(rt->armed_timers(), 0u);
}

TEST_F(BackgroundSyncTest, ASingleCollectionRetryStopsWhenItSettlesOrAnEquivalentSyncHoldsIt) {
  host->fetches.push_back(std::unexpected(zadazi::base::make_error("no route")));
  host->fetches.push_back(true);  // deferred
  rt->spawn_detached(retry_app_state_collection(host, rt, WAPatchName::RegularLow, false));
  drain();
  EXPECT_EQ(host->sync_times, (std::vector<std::int64_t>{1, 3, 7}));
  EXPECT_FALSE(registry->is_held(WAPatchName::RegularLow)) << "the guard is released after each attempt";

  auto held = registry->try_reserve(WAPatchName::RegularLow, WriterKind::Sync);
  host->sync_times.clear();
  rt->spawn_detached(retry_app_state_collection(host, rt, WAPatchName::RegularLow, false));
  drain();
  EXPECT_TRUE(host->sync_times.empty()) << "an equivalent sync covers the collection";
}

TEST(SyncErrorEvent, NamesTheCollectionsByTheirWireNames) {
  const auto e = sync_error_event({WAPatchName::CriticalBlock}, {WAPatchName::RegularHigh, WAPatchName::Regular},
                                  {WAPatchName::RegularLow}, false);
  EXPECT_EQ(e.fatal, std::vector<std::string>{"critical_block"});
  EXPECT_EQ(e.retryable, (std::vector<std::string>{"regular_high", "regular"}));
  EXPECT_EQ(e.skipped, std::vector<std::string>{"regular_low"});
  EXPECT_FALSE(e.lifecycle_bit);
}

}  // namespace
}  // namespace orvalis::appstate
