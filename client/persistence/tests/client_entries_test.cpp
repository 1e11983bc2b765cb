// The app-state entries, the snapshot-recovery worker, the keyed shards and the topology lease, on the
// virtual clock.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "orvalis/persistence/app_state_entry.h"
#include "orvalis/persistence/coordination.h"
#include "orvalis/persistence/snapshot_recovery_queue.h"
#include "platform/log/testing.h"
#include "zadazi/runtime/event.h"
#include "zadazi/runtime/test_runtime.h"

namespace orvalis::persistence {
namespace {

using namespace std::chrono_literals;
using zadazi::binary::Jid;
using zadazi::binary::JidServer;
using zadazi::runtime::Task;
using zadazi::runtime::TestRuntime;
namespace logt = platform::log::testing;
using Names = std::vector<WAPatchName>;

class FakeSyncHost final : public AppStateSyncHost {
 public:
  TestRuntime& rt;
  bool allowed = true;
  std::uint64_t generation = 3;
  AppStateSyncResult result = AppStateSyncReport{};
  // While a sync runs: the clock moves this far and the connection may change.
  zadazi::runtime::Duration sync_takes{};
  std::optional<std::uint64_t> generation_after_sync;
  std::vector<std::pair<Names, bool>> syncs;
  std::vector<std::pair<std::uint64_t, bool>> settled;
  std::vector<std::tuple<Names, bool, bool, std::string>> scheduled;  // names, flag, ok, label

  explicit FakeSyncHost(TestRuntime& r) : rt(r) {}
  Task<bool> wait_until_sync_allowed() override { co_return allowed; }
  std::uint64_t connection_generation() const override { return generation; }
  Task<AppStateSyncResult> sync_app_state(Names names, bool flag) override {
    syncs.emplace_back(std::move(names), flag);
    if (sync_takes.count() > 0) co_await rt.sleep(sync_takes);
    if (generation_after_sync) generation = *generation_after_sync;
    co_return result;
  }
  void settle_app_state_bootstrap(std::uint64_t g, bool incomplete) override { settled.emplace_back(g, incomplete); }
  void schedule_app_state_sync(Names names, bool flag, const AppStateSyncResult& outcome,
                               std::string_view label) override {
    scheduled.emplace_back(std::move(names), flag, outcome.has_value(), std::string(label));
  }
};

ResyncOutcome resync(TestRuntime& rt, FakeSyncHost& host, Names names,
                     std::optional<zadazi::runtime::Duration> deadline_in = std::nullopt) {
  std::optional<zadazi::runtime::TimePoint> deadline;
  if (deadline_in) deadline = rt.now() + *deadline_in;
  auto out = std::make_shared<std::optional<ResyncOutcome>>();
  rt.spawn_detached([](TestRuntime& r, FakeSyncHost& h, Names n, std::optional<zadazi::runtime::TimePoint> d,
                       std::shared_ptr<std::optional<ResyncOutcome>> o) -> Task<void> {
    o->emplace(co_await resync_app_state(h, r, std::move(n), true, d));
  }(rt, host, std::move(names), deadline, out));
  rt.run_until_idle();
  while (!out->has_value() && rt.advance_to_next_timer()) rt.run_until_idle();
  EXPECT_TRUE(out->has_value());
  return out->value_or(ResyncCancelled{});
}

TEST(ResyncAppState, UnknownInTheListRefusesTheWholeList) {
  TestRuntime rt;
  FakeSyncHost host(rt);
  const auto out = resync(rt, host, {WAPatchName::Regular, WAPatchName::Unknown});
  ASSERT_TRUE(std::holds_alternative<std::string>(out));
  EXPECT_EQ(std::get<std::string>(out), kUnknownCollectionText);
  EXPECT_TRUE(host.syncs.empty());
}

TEST(ResyncAppState, OutcomesByWhatHappenedAround) {
  struct Row {
    const char* what;
    bool allowed;
    bool fails;
    std::optional<std::uint64_t> generation_after;
    std::optional<zadazi::runtime::Duration> deadline_in;
    int expect;  // 0 done, 1 cancelled, 2 the failure
  };
  const Row rows[] = {
      {"done", true, false, std::nullopt, std::nullopt, 0},
      {"shutdown while waiting", false, false, std::nullopt, std::nullopt, 1},
      {"failure, same connection, no deadline", true, true, std::nullopt, std::nullopt, 2},
      {"failure before the deadline", true, true, std::nullopt, 10s, 2},
      {"failure after the deadline", true, true, std::nullopt, 1s, 1},
      {"failure after a reconnect", true, true, 4, std::nullopt, 1},
      {"success after a reconnect is still done", true, false, 4, std::nullopt, 0},
  };
  for (const auto& row : rows) {
    TestRuntime rt;
    FakeSyncHost host(rt);
    host.allowed = row.allowed;
    host.sync_takes = 2s;
    host.generation_after_sync = row.generation_after;
    if (row.fails) {
      host.result = std::unexpected(std::string("server said no"));
    } else {
      host.result = AppStateSyncReport{.flag = true};
    }
    const auto out = resync(rt, host, {WAPatchName::Regular}, row.deadline_in);
    EXPECT_EQ(static_cast<int>(out.index()), row.expect) << row.what;
    if (row.expect == 0) {
      EXPECT_TRUE(std::get<ResyncDone>(out).flag) << row.what;
    }
    if (row.expect == 2) {
      EXPECT_EQ(std::get<std::string>(out), "server said no") << row.what;
    }
    EXPECT_EQ(host.syncs.size(), row.allowed ? 1u : 0u) << row.what;
  }
}

TEST(NonCriticalSync, SyncsTheRegularCollectionsAfterTheListAndSettlesTheBootstrap) {
  struct Row {
    const char* what;
    Names names;
    bool incomplete;
    AppStateSyncResult result;
    bool settled_incomplete;
  };
  const Row rows[] = {
      {"empty list", {}, false, AppStateSyncReport{}, false},
      {"after the critical ones", {WAPatchName::CriticalBlock}, false, AppStateSyncReport{}, false},
      {"incomplete login", {}, true, AppStateSyncReport{}, true},
      {"a collection left unfinished", {}, false, AppStateSyncReport{.any_unfinished = true}, true},
      {"failed sync", {}, false, std::unexpected(std::string("x")), true},
  };
  for (const auto& row : rows) {
    TestRuntime rt;
    FakeSyncHost host(rt);
    host.result = row.result;
    ASSERT_TRUE(rt.run(run_non_critical_sync(host, row.names, 3, row.incomplete))) << row.what;
    Names expected = row.names;
    expected.insert(expected.end(), {WAPatchName::RegularLow, WAPatchName::RegularHigh, WAPatchName::Regular});
    ASSERT_EQ(host.syncs.size(), 1u) << row.what;
    EXPECT_EQ(host.syncs[0].first, expected) << row.what;
    ASSERT_EQ(host.settled.size(), 1u);
    EXPECT_EQ(host.settled[0], std::make_pair(std::uint64_t{3}, row.settled_incomplete)) << row.what;
    ASSERT_EQ(host.scheduled.size(), 1u);
    EXPECT_EQ(std::get<0>(host.scheduled[0]), expected);
    EXPECT_EQ(std::get<1>(host.scheduled[0]), row.incomplete);
    EXPECT_EQ(std::get<2>(host.scheduled[0]), row.result.has_value());
    EXPECT_EQ(std::get<3>(host.scheduled[0]), "non-critical app state sync");
  }
}

TEST(NonCriticalSync, ATaskOfAnOlderConnectionSyncsNothing) {
  TestRuntime rt;
  FakeSyncHost host(rt);
  host.generation = 4;
  logt::CapturingLogger logger;
  logt::ScopedLogger scope(&logger, platform::log::Level::Debug);
  ASSERT_TRUE(rt.run(run_non_critical_sync(host, {}, 3, false)));
  EXPECT_TRUE(host.syncs.empty());
  EXPECT_TRUE(host.settled.empty());
  EXPECT_TRUE(host.scheduled.empty());
  auto logs = logger.take();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].message, "App state sync cancelled: connection generation changed");
}

// Applies payloads after a pause each, so that more can arrive while the worker runs.
class FakeRecoveryHost final : public SnapshotRecoveryHost {
 public:
  TestRuntime& rt;
  std::vector<std::string> applied;
  std::vector<WAPatchName> synced;
  explicit FakeRecoveryHost(TestRuntime& r) : rt(r) {}
  Task<void> answer_snapshot_recovery(SnapshotRecovery payload) override {
    co_await rt.sleep(10ms);
    applied.emplace_back(reinterpret_cast<const char*>(payload.data.data()), payload.data.size());
  }
  void spawn_app_state_task(WAPatchName name) override { synced.push_back(name); }
  std::vector<std::vector<std::string>> left_behind;
  void snapshot_worker_ended_early(std::vector<SnapshotRecovery> left) override {
    auto& texts = left_behind.emplace_back();
    for (auto& p : left) texts.emplace_back(reinterpret_cast<const char*>(p.data.data()), p.data.size());
  }
};

SnapshotRecovery recovery(std::string text) {
  SnapshotRecovery out;
  out.collection = WAPatchName::Regular;
  out.data = zadazi::base::Bytes::copy_from(text);
  return out;
}

struct RecoveryRig {
  TestRuntime rt;
  std::shared_ptr<FakeRecoveryHost> host = std::make_shared<FakeRecoveryHost>(rt);
  std::shared_ptr<SnapshotRecoveryQueue> queue = std::make_shared<SnapshotRecoveryQueue>(8);

  // The response handler's side: a payload starts a worker when none runs.
  SnapshotRecoveryQueue::Offer offer(std::string text, bool requested) {
    auto payload = recovery(std::move(text));
    const auto offered = queue->offer(payload, requested);
    if (offered == SnapshotRecoveryQueue::Offer::StartWorker) {
      rt.spawn_detached(run_snapshot_recovery_queue(queue, host, std::move(payload)));
    }
    return offered;
  }
  void finish() {
    rt.run_until_idle();
    while (rt.advance_to_next_timer()) rt.run_until_idle();
  }
};

TEST(SnapshotRecoveryQueue, OneWorkerAppliesPayloadsInArrivalOrder) {
  RecoveryRig r;
  EXPECT_EQ(r.offer("a", false), SnapshotRecoveryQueue::Offer::StartWorker);
  EXPECT_EQ(r.offer("b", false), SnapshotRecoveryQueue::Offer::Queued);
  EXPECT_EQ(r.offer("c", true), SnapshotRecoveryQueue::Offer::Queued);
  EXPECT_EQ(r.queue->queued_bytes(), 2u);
  r.finish();
  EXPECT_EQ(r.host->applied, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(r.queue->worker_running());
  EXPECT_EQ(r.queue->queued_bytes(), 0u);
  EXPECT_TRUE(r.host->synced.empty()) << "nothing was refused";
  // The worker ended with the queue: the next payload starts a new one.
  EXPECT_EQ(r.offer("d", false), SnapshotRecoveryQueue::Offer::StartWorker);
  r.finish();
  EXPECT_EQ(r.host->applied.back(), "d");
}

TEST(SnapshotRecoveryQueue, RefusedUnrequestedPayloadsScheduleFourSyncsOnceDrained) {
  RecoveryRig r;
  ASSERT_EQ(r.offer("first", false), SnapshotRecoveryQueue::Offer::StartWorker);
  ASSERT_EQ(r.offer("12345678", false), SnapshotRecoveryQueue::Offer::Queued);  // fills the 8 bytes
  EXPECT_EQ(r.offer("x", false), SnapshotRecoveryQueue::Offer::Refused);
  EXPECT_EQ(r.offer("asked for", true), SnapshotRecoveryQueue::Offer::Queued) << "requested ones are never refused";
  logt::CapturingLogger logger;
  logt::ScopedLogger scope(&logger, platform::log::Level::Debug);
  r.finish();
  EXPECT_EQ(r.host->applied, (std::vector<std::string>{"first", "12345678", "asked for"}));
  EXPECT_EQ(r.host->synced, (std::vector<WAPatchName>{WAPatchName::RegularLow, WAPatchName::RegularHigh,
                                                      WAPatchName::Regular, WAPatchName::CriticalUnblockLow}));
  std::vector<std::string> lines;
  for (auto& rec : logger.take())
    if (rec.target == kPdoLogTarget) lines.push_back(rec.message);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "Unrequested snapshot recoveries were refused while the queue was full");
  EXPECT_EQ(lines[1], "Scheduling a sync of regular_low: a recovery for it may have been dropped unapplied");
  EXPECT_EQ(lines[4], "Scheduling a sync of critical_unblock_low: a recovery for it may have been dropped unapplied");
  // The refusal was reported once: a later worker schedules nothing.
  r.host->synced.clear();
  ASSERT_EQ(r.offer("later", false), SnapshotRecoveryQueue::Offer::StartWorker);
  r.finish();
  EXPECT_TRUE(r.host->synced.empty());
}

// The queue's bounds hold only against a queue that already holds something: with 63 queued one more is
// taken, with 64 the next unrequested one is refused; an empty queue takes a payload of any size.
TEST(SnapshotRecoveryQueue, TheBoundsRefuseOnlyIntoAQueueThatHoldsSomething) {
  SnapshotRecoveryQueue queue(1000, 64);
  auto payload = recovery("first");
  ASSERT_EQ(queue.offer(payload, false), SnapshotRecoveryQueue::Offer::StartWorker);
  auto big = recovery(std::string(2000, 'x'));
  EXPECT_EQ(queue.offer(big, false), SnapshotRecoveryQueue::Offer::Queued) << "into the empty queue";
  auto more = recovery("y");
  EXPECT_EQ(queue.offer(more, false), SnapshotRecoveryQueue::Offer::Refused) << "over the bytes";

  SnapshotRecoveryQueue counted(1 << 20, 64);
  ASSERT_EQ(counted.offer(payload, false), SnapshotRecoveryQueue::Offer::StartWorker);
  for (int i = 0; i < 63; ++i) {
    auto p = recovery("p");
    ASSERT_EQ(counted.offer(p, false), SnapshotRecoveryQueue::Offer::Queued) << i;
  }
  auto sixty_fourth = recovery("p");
  EXPECT_EQ(counted.offer(sixty_fourth, false), SnapshotRecoveryQueue::Offer::Queued);
  auto sixty_fifth = recovery("p");
  EXPECT_EQ(counted.offer(sixty_fifth, false), SnapshotRecoveryQueue::Offer::Refused);
  EXPECT_EQ(counted.offer(sixty_fifth, true), SnapshotRecoveryQueue::Offer::Queued) << "a requested one still";
  EXPECT_EQ(counted.queued_count(), 65u);
}

// A worker cancelled while it applies a payload hands what it left queued to its host and no longer counts as
// running, so the next payload starts a new worker instead of queueing behind a worker that is gone.
TEST(SnapshotRecoveryQueue, AWorkerDroppedEarlyHandsBackItsQueueAndIsNoLongerRunning) {
  RecoveryRig r;
  auto first = recovery("first");
  ASSERT_EQ(r.queue->offer(first, false), SnapshotRecoveryQueue::Offer::StartWorker);
  auto handle = r.rt.spawn(run_snapshot_recovery_queue(r.queue, r.host, std::move(first)));
  ASSERT_EQ(r.offer("b", false), SnapshotRecoveryQueue::Offer::Queued);
  ASSERT_EQ(r.offer("1234567", false), SnapshotRecoveryQueue::Offer::Queued);  // fills the 8 bytes
  ASSERT_EQ(r.offer("x", false), SnapshotRecoveryQueue::Offer::Refused);
  r.rt.run_until_idle();  // the worker now waits inside its first answer
  handle.abort();
  r.finish();
  EXPECT_TRUE(r.host->applied.empty());
  ASSERT_EQ(r.host->left_behind.size(), 1u);
  EXPECT_EQ(r.host->left_behind[0], (std::vector<std::string>{"b", "1234567"}));
  EXPECT_FALSE(r.queue->worker_running());
  EXPECT_EQ(r.queue->queued_bytes(), 0u);
  EXPECT_TRUE(r.host->synced.empty()) << "the refusal is the early end's to resync, not the next worker's";

  EXPECT_EQ(r.offer("again", false), SnapshotRecoveryQueue::Offer::StartWorker);
  r.finish();
  EXPECT_EQ(r.host->applied, std::vector<std::string>{"again"});
  EXPECT_EQ(r.host->left_behind.size(), 1u) << "a worker that drains its queue does not end early";
  EXPECT_TRUE(r.host->synced.empty());
}

// Counts how many holders are inside at once.
Task<void> hold(KeyedShards& shards, std::string key, TestRuntime& rt, int& inside, int& most) {
  auto guard = co_await shards.lock(key);
  ++inside;
  most = std::max(most, inside);
  co_await rt.sleep(10ms);
  --inside;
}

TEST(KeyedShards, KeysOfOneShardAreSerialisedOthersAreNot) {
  // Two keys of one shard and two of different shards, found by search.
  std::map<std::size_t, std::vector<std::string>> by_shard;
  for (int i = 0; i < 64; ++i)
    by_shard[KeyedShards::shard_for("call-" + std::to_string(i))].push_back("call-" + std::to_string(i));
  std::vector<std::string> same;
  for (auto& [shard, keys] : by_shard)
    if (keys.size() >= 2) {
      same = {keys[0], keys[1]};
      break;
    }
  ASSERT_EQ(same.size(), 2u);
  ASSERT_GE(by_shard.size(), 2u);
  const std::vector<std::string> apart = {by_shard.begin()->second[0], std::next(by_shard.begin())->second[0]};

  for (const auto& [keys, serial] : {std::pair{same, true}, std::pair{apart, false}}) {
    TestRuntime rt;
    KeyedShards shards;
    int inside = 0, most = 0;
    for (const auto& key : keys) rt.spawn_detached(hold(shards, key, rt, inside, most));
    rt.run_until_idle();
    while (rt.advance_to_next_timer()) rt.run_until_idle();
    EXPECT_EQ(most, serial ? 1 : 2) << keys[0] << " " << keys[1];
  }
  EXPECT_LT(KeyedShards::shard_for("any"), KeyedShards::kShardCount);
  EXPECT_EQ(KeyedShards::shard_for("stable"), KeyedShards::shard_for(std::string("stable")));
}

TEST(TopologyLease, ASecondLeaseWaitsAndTheLockIsMadeAfreshAfterTheLast) {
  TestRuntime rt;
  TopologyLeaseRegistry registry;
  EXPECT_FALSE(registry.lock_exists());
  auto first = rt.run(registry.acquire_lease());
  ASSERT_TRUE(first.has_value());
  bool second_held = false;
  std::optional<OwnedLock> second;
  rt.spawn_detached([](TopologyLeaseRegistry& reg, bool& held, std::optional<OwnedLock>& out) -> Task<void> {
    out.emplace(co_await reg.acquire_lease());
    held = true;
  }(registry, second_held, second));
  rt.run_until_idle();
  EXPECT_FALSE(second_held);
  first.reset();
  rt.run_until_idle();
  ASSERT_TRUE(second_held);
  EXPECT_TRUE(second->owns_lock());
  second.reset();
  EXPECT_FALSE(registry.lock_exists()) << "no lease: no lock";
  auto third = rt.run(registry.acquire_lease());
  ASSERT_TRUE(third.has_value());
  EXPECT_TRUE(third->owns_lock());
  EXPECT_TRUE(registry.lock_exists());
}

}  // namespace
}  // namespace orvalis::persistence
