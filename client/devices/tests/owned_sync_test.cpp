#include <algorithm>
#include <functional>
#include <map>

#include "orvalis/core/device_registry_errors.h"
#include "orvalis/devices/device_sync.h"
#include "outside_cache_store.h"
#include "platform/log/testing.h"
#include "sync_fixture.h"
#include "zadazi/iq/usync_query.h"

namespace orvalis::devices::testing {
namespace {

using zadazi::base::DynError;
using zadazi::base::make_error;
using zadazi::iq::DeviceListResponse;

DeviceListResponse response_of(std::vector<zadazi::iq::UserDeviceList> users,
                               std::vector<std::pair<std::string, std::string>> pairs = {}) {
  DeviceListResponse r;
  r.users = std::move(users);
  for (auto& [pn_user, lid_user] : pairs) r.lid_pairs.push_back({pn_user, lid_user});
  return r;
}

TEST(DeviceSyncKeysTest, LockKeysLeaveOutEveryPairOfTheRecoveredAccount) {
  const DeviceListResponse response = response_of({user_list(pn("111", 4), {}), user_list(lid("800"), {})},
                                                  {{"111", "900"}, {"222", "800"}, {"333", "700"}});
  struct Case {
    const char* name;
    std::optional<Jid> account;
    std::vector<Jid> aliases;
    std::vector<Jid> keys;
  };
  const Case cases[] = {
      {"no recovery",
       std::nullopt,
       {},
       {pn("111"), lid("800"), pn("111"), lid("900"), pn("222"), lid("800"), pn("333"), lid("700")}},
      {"the account's LID names a pair",
       lid("800"),
       {pn("222")},
       {pn("111"), lid("800"), pn("111"), lid("900"), pn("333"), lid("700"), pn("222")}},
      {"the account's phone number names a pair",
       pn("111"),
       {},
       {pn("111"), lid("800"), pn("222"), lid("800"), pn("333"), lid("700")}},
  };
  for (const auto& c : cases) {
    std::optional<AdvRecoveryContext> context;
    if (c.account) {
      context.emplace();
      context->account = *c.account;
      for (const auto& a : c.aliases) context->aliases.push_back({a, false, {}});
    }
    EXPECT_EQ(device_sync_lock_keys(response, context ? &*context : nullptr), c.keys) << c.name;
  }
}

TEST(DeviceSyncKeysTest, TopologyKeysAreTheJournalsKeysSortedAndDistinct) {
  const DeviceListResponse response =
      response_of({user_list(pn("111"), {}), user_list(lid("900"), {})}, {{"111", "900"}});
  std::vector<std::uint64_t> expected{DeviceTopology::key_hash("111"), DeviceTopology::key_hash("900")};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(response_topology_keys(response), expected);
  EXPECT_TRUE(response_topology_keys(DeviceListResponse{}).empty());
}

TEST(DeviceSyncKeysTest, RetirementCheckNeedsAJournalReachingBackToThePosition) {
  const auto retired_key = [](std::string_view user) {
    return zadazi::store::kKeyedBit | zadazi::store::journal_key_hash(user);
  };
  struct Case {
    const char* name;
    std::uint64_t seq;
    std::uint64_t floor;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> entries;
    std::optional<std::uint64_t> position;
    bool passes;
  };
  const Case cases[] = {
      {"empty journal, position below its floor", 10, 10, {}, 9, false},
      {"empty journal, position at its floor", 10, 10, {}, 10, true},
      {"no position", 10, 10, {}, std::nullopt, false},
      {"position ahead of the journal", 10, 0, {}, 11, false},
      {"the alias's identity retired after the position", 10, 0, {{9, retired_key("900")}}, 8, false},
      {"retired before the position", 10, 0, {{7, retired_key("900")}}, 8, true},
      {"another user's identity retired", 10, 0, {{9, retired_key("901")}}, 8, true},
      {"an unmarked change of the alias", 10, 0, {{9, zadazi::store::journal_key_hash("900")}}, 8, true},
      {"history cut short after the position", 20, 12, {{15, retired_key("901")}}, 8, false},
      {"history cut short at the position", 20, 12, {{15, retired_key("901")}}, 12, true},
      {"journal without a sequence", zadazi::store::kJournalExhausted, 0, {}, 5, false},
      {"a retirement among other entries",
       12,
       0,
       {{9, retired_key("901")}, {10, retired_key("900")}, {11, 7}},
       9,
       false},
  };
  for (const auto& c : cases) {
    auto journal = zadazi::store::ChangeJournal::create(c.seq, c.floor);
    for (const auto& [seq, key] : c.entries) journal->record(seq, key);
    AdvRecoveryContext context;
    context.account = pn("111");
    context.aliases.push_back({lid("900"), true, {}});
    context.journal_position = c.position;
    auto checked = check_primary_identity_not_retired(context, *journal);
    EXPECT_EQ(checked.has_value(), c.passes) << c.name;
    if (!checked) {
      EXPECT_EQ(checked.error().message(), "primary identity retired during ADV recovery") << c.name;
    }
  }
}

// The owned syncs with a hosted identity step the test scripts, the owned tasks spawned on the runtime.
class OwnedSyncTest : public DeviceSyncTest {
 protected:
  void make_sync() override {
    const auto spawn = [this](Task<void> task) { rt_->spawn_detached(std::move(task)); };
    side_.detached = spawn;
    side_.owned = spawn;
    side_.plan = [this](std::vector<HostedRecord>) -> HostedIdentityPlan {
      ++plans_;
      // Held elsewhere until the runtime's next turn.
      if (plans_ <= busy_runs_) {
        held_ = sync_->device_ownership().try_lock();
        rt_->spawn_detached(release_ownership());
      }
      return plan_;
    };
    side_.before_maintenance = [this]() -> Task<void> {
      if (delay_maintenance_) co_await rt_->sleep(std::chrono::seconds(1));
    };
    side_.after_maintenance = [this]() -> Task<void> {
      if (on_maintenance_) co_await on_maintenance_();
    };
    side_.own = {pn("555", 7), lid("955", 7)};
    side_.journal = journal_;
    side_.while_locking = [this]() -> Task<void> {
      if (hold_sessions_) co_await rt_->sleep(std::chrono::seconds(1));
    };
    side_.bootstrap = [this](const Jid&) -> Task<std::expected<IdentityKey, DynError>> {
      if (bootstrap_failure_) co_return std::unexpected(DynError(*bootstrap_failure_));
      co_return alice_.key();
    };
    DeviceSyncTest::make_sync();
  }

  DeviceListResponse answer_for(std::vector<Jid> users) {
    auto parsed = zadazi::iq::parse_device_list_reply(
        service_.answer(zadazi::iq::build_usync_query(users, {}, "sid-owned")), true);
    EXPECT_TRUE(parsed.has_value());
    return parsed ? std::move(*parsed) : DeviceListResponse{};
  }
  DeviceSyncOutcome owned_adv(DeviceListResponse response, DeviceSyncMode mode = DeviceSyncMode::Strict,
                              std::optional<std::uint64_t> version = std::nullopt,
                              std::vector<ExpectedIdentity> expected = {}) {
    return run(sync_->run_owned_adv_device_sync(std::move(response), mode, version, {}, std::move(expected),
                                                std::nullopt, std::nullopt));
  }
  // Let go once the owned task waits for the lock (or after a while, when nobody comes).
  Task<void> release_ownership() {
    for (int turns = 0; turns < 1000 && sync_->device_ownership().queued() == 0; ++turns) co_await rt_->yield_now();
    held_.reset();
  }
  // The store file outlives a restart: each case starts without these rows.
  void forget(std::initializer_list<std::string_view> keys) {
    for (auto key : keys) {
      auto gone = run(store_->delete_device_list(key));
      EXPECT_TRUE(gone.has_value());
    }
  }
  // The caller of a sync that is cancelled while the sync waits.
  Task<void> adv_caller(DeviceListResponse response) {
    [[maybe_unused]] auto outcome = co_await sync_->run_owned_adv_device_sync(
        std::move(response), DeviceSyncMode::Strict, std::nullopt, {}, {}, std::nullopt, std::nullopt);
    ADD_FAILURE() << "the cancelled caller got an answer";
  }
  Task<void> ordinary_caller(OrdinaryDeviceSyncRequest request) {
    [[maybe_unused]] auto outcome = co_await sync_->run_owned_ordinary_device_sync(std::move(request));
    ADD_FAILURE() << "the cancelled caller got an answer";
  }
  Task<void> learn_alias_on_second_entry() {
    if (side_.maintenance_entries != 2) co_return;
    auto added = co_await mapping_->add_lid_pn_mapping("933", "333", LearningSource::Usync, 1700000000);
    EXPECT_TRUE(added.has_value());
  }

  HostedIdentityPlan plan_;
  int plans_ = 0;
  int applied_ = 0;
  int busy_runs_ = 0;
  std::optional<zadazi::runtime::MutexGuard> held_;
  bool delay_maintenance_ = false;
  std::function<Task<void>()> on_maintenance_;
  std::shared_ptr<zadazi::store::ChangeJournal> journal_ = zadazi::store::ChangeJournal::create(5, 0);
  bool hold_sessions_ = false;
  std::optional<client::AdvConflict> bootstrap_failure_;
  Account bob_;
};

TEST_F(OwnedSyncTest, BusyDeviceOwnershipIsWaitedForTwiceThenReported) {
  struct Case {
    int busy;
    int plans;
    int applied;
    bool busy_outcome;
  };
  const Case cases[] = {{0, 1, 1, false}, {1, 2, 1, false}, {2, 3, 1, false}, {3, 3, 0, true}};
  for (const auto& c : cases) {
    restart();
    forget({"222"});
    plans_ = applied_ = 0;
    side_.events.clear();
    busy_runs_ = c.busy;
    plan_.apply = [this](IdentityChangeSink& sink,
                         const SignalMaintenanceScope&) -> Task<std::expected<void, DynError>> {
      ++applied_;
      sink.push({alice_.key(), bob_.key(), pn("15551234567")});
      co_return std::expected<void, DynError>{};
    };
    auto outcome = owned_adv(answer_for({pn("222")}));
    EXPECT_EQ(plans_, c.plans) << c.busy;
    EXPECT_EQ(applied_, c.applied) << c.busy;
    ASSERT_EQ(outcome.has_value(), !c.busy_outcome) << c.busy;
    if (c.busy_outcome) {
      EXPECT_NE(outcome.error().downcast_ref<client::DeviceListOwnershipBusy>(), nullptr);
      EXPECT_FALSE(stored_row("222").has_value());
    } else {
      EXPECT_EQ(**outcome, std::vector<Jid>{pn("222")});
    }
    EXPECT_EQ(side_.events.size(), static_cast<std::size_t>(c.applied)) << c.busy;
    EXPECT_FALSE(sync_->device_ownership().is_locked()) << c.busy;
    EXPECT_FALSE(side_.inside_maintenance) << c.busy;
  }
}

// A scope entered under one connection and one set of processing permits holds inbound processing only while
// both are still the client's: a reconnect or a replaced processing gate since entry fails the run.
TEST_F(OwnedSyncTest, AScopeWhoseConnectionOrPermitsMovedFailsTheRun) {
  struct Case {
    const char* name;
    ScopeGeneration after_entry;
    bool fails;
  };
  const Case cases[] = {{"nothing moved", {1, 1}, false},
                        {"the connection moved", {2, 1}, true},
                        {"the processing permits moved", {1, 2}, true}};
  for (const auto& c : cases) {
    restart();
    forget({"222"});
    side_.current = {1, 1};
    on_maintenance_ = [this, moved = c.after_entry]() -> Task<void> {
      side_.current = moved;
      co_return;
    };
    auto outcome = owned_adv(answer_for({pn("222")}));
    ASSERT_EQ(outcome.has_value(), !c.fails) << c.name;
    if (c.fails) {
      EXPECT_EQ(outcome.error().message(), "connection or processing permit changed during Signal maintenance")
          << c.name;
      EXPECT_FALSE(stored_row("222").has_value()) << c.name;
    }
    EXPECT_FALSE(side_.inside_maintenance) << c.name;
  }
  on_maintenance_ = nullptr;
}

TEST_F(OwnedSyncTest, IdentityChangesRaiseEventsAndTokenReissuesForContactsOnly) {
  const Jid status("status", JidServer::Broadcast);
  const Jid bot("x", JidServer::Bot);
  const std::vector<Jid> users{pn("15551234567", 2), status,          bot, pn("13135550001"),
                               pn("13135550001", 3), pn("1313550000")};
  plan_.apply = [&](IdentityChangeSink& sink, const SignalMaintenanceScope&) -> Task<std::expected<void, DynError>> {
    for (const auto& u : users) sink.push({alice_.key(), bob_.key(), u});
    co_return std::expected<void, DynError>{};
  };
  for (bool subscribed : {true, false}) {
    side_.events.clear();
    side_.reissued.clear();
    side_.listening = subscribed;
    auto outcome = owned_adv(answer_for({pn("222")}));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().alternate();
    rt_->run_until_idle();
    if (subscribed) {
      ASSERT_EQ(side_.events.size(), users.size());
      EXPECT_EQ(side_.events[0].user, pn("15551234567"));  // device cleared
      EXPECT_EQ(side_.events[0].previous, alice_.key());
      EXPECT_EQ(side_.events[0].current, bob_.key());
    } else {
      EXPECT_TRUE(side_.events.empty());
    }
    EXPECT_EQ(side_.reissued, (std::vector<Jid>{pn("15551234567", 2), pn("13135550001", 3), pn("1313550000")}));
  }
}

// The caller goes while the owned task waits for the session locks: the task still publishes and reacts,
// and its failure is logged instead of answered.
TEST_F(OwnedSyncTest, ACancelledCallerLeavesTheOwnedTaskToFinish) {
  platform::log::testing::CapturingLogger logger;
  platform::log::testing::ScopedLogger scoped(&logger, platform::log::Level::Warn);
  struct Case {
    const char* name;
    std::optional<std::string> failure;
  };
  const Case cases[] = {{"success", std::nullopt}, {"failure", "hosted verification refused"}};
  for (const auto& c : cases) {
    restart();
    forget({"222"});
    side_.events.clear();
    plan_ = {};
    plan_.apply = [this, &c](IdentityChangeSink& sink,
                             const SignalMaintenanceScope&) -> Task<std::expected<void, DynError>> {
      sink.push({alice_.key(), bob_.key(), pn("15551234567")});
      if (c.failure) co_return std::unexpected(make_error("{}", *c.failure));
      co_return std::expected<void, DynError>{};
    };
    hold_sessions_ = true;
    side_.locked.clear();
    auto caller = rt_->spawn(adv_caller(answer_for({pn("222")})));
    rt_->run_until_idle();
    ASSERT_FALSE(side_.locked.empty()) << c.name << ": the task never reached the ADV lock";
    caller.abort();
    rt_->run_until_idle();
    hold_sessions_ = false;
    rt_->advance(std::chrono::seconds(1));
    rt_->run_until_idle();

    EXPECT_EQ(side_.events.size(), 1u) << c.name;
    EXPECT_EQ(stored_row("222").has_value(), !c.failure) << c.name;
    const auto records = logger.take();
    const auto warned = std::count_if(records.begin(), records.end(), [&](const auto& r) {
      return r.target == "orvalis::usync" && c.failure &&
             r.message == "Owned ADV device sync failed after caller cancellation: " + *c.failure;
    });
    EXPECT_EQ(warned, c.failure ? 1 : 0) << c.name;
  }
}

// A run for an account under recovery first proves what the recovery saw still holds.
TEST_F(OwnedSyncTest, RecoveryContextIsCheckedUnderTheAdvLock) {
  struct Case {
    const char* name;
    Jid account;
    std::vector<AdvRecoveryAlias> aliases;
    std::optional<Jid> expected_alternate;
    std::optional<std::uint64_t> retired_at;
    std::optional<std::string> failure;
  };
  const Case cases[] = {
      {"holds", pn("222"), {{pn("222"), false, {}}}, std::nullopt, std::nullopt, std::nullopt},
      {"the paired account",
       pn("555"),
       {},
       std::nullopt,
       std::nullopt,
       "ADV recovery cannot replace our paired primary through an alias"},
      {"an alias lost its key",
       pn("222"),
       {{pn("222"), true, alice_.key()}},
       std::nullopt,
       std::nullopt,
       "primary identity changed during ADV recovery"},
      {"an alias's identity retired meanwhile",
       pn("222"),
       {{pn("222"), false, {}}},
       std::nullopt,
       6,
       "primary identity retired during ADV recovery"},
      {"the account's alternate moved",
       pn("222"),
       {},
       lid("922"),
       std::nullopt,
       "account alias changed during ADV recovery"},
  };
  for (const auto& c : cases) {
    journal_ = zadazi::store::ChangeJournal::create(5, 0);
    if (c.retired_at)
      journal_->record(*c.retired_at, zadazi::store::kKeyedBit | zadazi::store::journal_key_hash("222"));
    restart();
    forget({"222"});
    AdvRecoveryContext context;
    context.journal_position = 5;
    context.account = c.account;
    context.aliases = c.aliases;
    context.expected_alternate = c.expected_alternate;
    const WriteWatermark watermark{true, 42};
    auto outcome = run(sync_->run_owned_adv_device_sync(answer_for({pn("222")}), DeviceSyncMode::Strict, std::nullopt,
                                                        watermark, {}, std::nullopt, context));
    if (c.failure) {
      ASSERT_FALSE(outcome.has_value()) << c.name;
      EXPECT_EQ(outcome.error().message(), *c.failure) << c.name;
      EXPECT_FALSE(stored_row("222").has_value()) << c.name;
    } else {
      ASSERT_TRUE(outcome.has_value()) << c.name << ": " << outcome.error().alternate();
      EXPECT_TRUE(stored_row("222").has_value()) << c.name;
    }
  }

  // Inside an inbound durability hook nothing is started.
  side_.in_hook = true;
  plans_ = 0;
  auto refused = owned_adv(answer_for({pn("222")}));
  side_.in_hook = false;
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "Signal maintenance cannot run inside an inbound durability hook; retry from a control task");
  EXPECT_EQ(plans_, 0);
}

TEST_F(OwnedSyncTest, AnAnswerRacingARegistryChangeIsStale) {
  struct Case {
    const char* name;
    std::function<void()> change;
    bool stale;
  };
  const Case cases[] = {
      {"nothing changed", [] {}, false},
      {"the user's key changed", [this] { topology_->record_changes(std::vector<std::string>{"222"}); }, true},
      {"another user's key changed", [this] { topology_->record_changes(std::vector<std::string>{"333"}); }, false},
      {"the journal no longer reaches back",
       [this] {
         for (int i = 0; i < 5000; ++i) topology_->record_changes(std::vector<std::string>{"x" + std::to_string(i)});
       },
       true},
  };
  for (const auto& c : cases) {
    restart();
    forget({"222"});
    const std::uint64_t version = topology_->version();
    c.change();
    auto outcome = owned_adv(answer_for({pn("222")}), DeviceSyncMode::Strict, version);
    ASSERT_TRUE(outcome.has_value()) << c.name << ": " << outcome.error().alternate();
    EXPECT_EQ(!outcome->has_value(), c.stale) << c.name;
    EXPECT_EQ(stored_row("222").has_value(), !c.stale) << c.name;
  }
}

TEST_F(OwnedSyncTest, AChangedExpectedIdentityFailsStrictRunsAndDropsOnlyItsUserInLenientOnes) {
  const std::vector<ExpectedIdentity> expected{{pn("111"), true, std::nullopt}};
  auto strict = owned_adv(answer_for({pn("111"), pn("222")}), DeviceSyncMode::Strict, std::nullopt, expected);
  ASSERT_FALSE(strict.has_value());
  EXPECT_FALSE(stored_row("222").has_value());
  EXPECT_FALSE(stored_row("900").has_value());

  auto lenient = owned_adv(answer_for({pn("111"), pn("222")}), DeviceSyncMode::Lenient, std::nullopt, expected);
  ASSERT_TRUE(lenient.has_value()) << lenient.error().alternate();
  EXPECT_TRUE(stored_row("222").has_value());
  EXPECT_FALSE(stored_row("900").has_value());
  EXPECT_FALSE(stored_row("111").has_value());

  // A key that no longer matches counts the same.
  const std::vector<ExpectedIdentity> other{{pn("111"), false, bob_.key()}};
  auto mismatch = owned_adv(answer_for({pn("111")}), DeviceSyncMode::Strict, std::nullopt, other);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_FALSE(stored_row("900").has_value());
}

// A replaced hosted identity evicts the user's cached list with every lock given up; an alias learned
// meanwhile means the answer's view of the account no longer holds.
TEST_F(OwnedSyncTest, EvictionIsGuardedOnAliasChanges) {
  service_.accounts["333"] = {{{0, std::nullopt, false}}, std::nullopt, std::nullopt};
  struct Case {
    const char* name;
    DeviceSyncMode mode;
    bool alias_changes;
    bool stale;
    bool alias_error;
  };
  const Case cases[] = {
      {"unchanged", DeviceSyncMode::Strict, false, false, false},
      {"alias changed, stale mode", DeviceSyncMode::StaleOnEvictionChange, true, true, false},
      {"alias changed, strict mode", DeviceSyncMode::Strict, true, false, true},
  };
  for (const auto& c : cases) {
    restart();
    forget({"333", "933"});
    store(record("333", {{0, std::nullopt, false}, {4, std::nullopt, false}}));
    ASSERT_NE(cached("333"), nullptr);
    plan_ = {};
    plan_.replaced_users = {pn("333")};
    bool evicted_seen = false;
    plan_.still_current = [this, &evicted_seen](const SignalMaintenanceScope&) -> Task<std::expected<bool, DynError>> {
      SharedRecord entry = co_await registry_->cached("333");
      evicted_seen = entry == nullptr;
      co_return true;
    };
    side_.maintenance_entries = 0;
    on_maintenance_ = nullptr;
    if (c.alias_changes) on_maintenance_ = [this] { return learn_alias_on_second_entry(); };
    auto outcome = owned_adv(answer_for({pn("333")}), c.mode);
    EXPECT_GE(side_.maintenance_entries, 2) << c.name;
    if (c.alias_error) {
      ASSERT_FALSE(outcome.has_value()) << c.name;
      EXPECT_NE(outcome.error().downcast_ref<client::DeviceListEvictionAliasChanged>(), nullptr) << c.name;
    } else {
      ASSERT_TRUE(outcome.has_value()) << c.name << ": " << outcome.error().alternate();
      EXPECT_EQ(!outcome->has_value(), c.stale) << c.name;
    }
    if (!c.stale && !c.alias_error) {
      EXPECT_TRUE(evicted_seen) << c.name;
      EXPECT_EQ(stored_row("333")->devices.size(), 1u) << c.name;
    } else {
      EXPECT_EQ(stored_row("333")->devices.size(), 2u) << c.name << ": published despite the change";
    }
    EXPECT_FALSE(side_.inside_maintenance) << c.name;
  }
  on_maintenance_ = nullptr;
}

// The eviction stops at a failed removal, fails on a failed or unreadable refill check, and tries at most
// three times while another writer puts the entry back.
TEST_F(OwnedSyncTest, EvictionFailsOnTheCacheStoresFailuresAndRefills) {
  service_.accounts["333"] = {{{0, std::nullopt, false}}, std::nullopt, std::nullopt};
  struct Case {
    const char* name;
    bool fail_remove;
    std::function<void(OutsideCacheStore&, std::string&, const std::optional<std::string>&)> after_remove;
    std::optional<std::string> error;
    int removals;
  };
  const auto refill_first = [](int times) {
    return [times](OutsideCacheStore& outside, std::string& entry, const std::optional<std::string>& removed) {
      if (outside.removals <= times && removed) entry = *removed;
    };
  };
  const Case cases[] = {
      {"removal fails", true, nullptr, "read-only store", 1},
      {"refill check fails", false,
       [](OutsideCacheStore& outside, std::string&, const std::optional<std::string>&) { outside.fail_get = true; },
       "store unavailable", 1},
      {"unreadable entry put back", false,
       [](OutsideCacheStore&, std::string& entry, const std::optional<std::string>&) { entry = "not json"; },
       "unreadable device registry entry after ADV cache eviction", 1},
      {"refilled in the first two attempts", false, refill_first(2), std::nullopt, 3},
      {"refilled every time", false, refill_first(3), "device registry repeatedly refilled during ADV cache eviction",
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    forget({"333"});
    auto outside = std::make_shared<OutsideCacheStore>();
    auto shared = std::make_shared<zadazi::store::DeviceTopology>(
        *rt_, zadazi::store::PortableCacheSettings<zadazi::store::SharedDeviceList>{}, outside);
    topology_ = std::make_shared<DeviceTopology>(shared);
    registry_ = std::make_shared<DeviceRegistry>(store_, lid_pn_, topology_);
    make_sync();
    store(record("333", {{0, std::nullopt, false}, {4, std::nullopt, false}}));
    ASSERT_TRUE(outside->entries.contains({"device_registry", "333"}));
    plan_ = {};
    plan_.replaced_users = {pn("333")};
    plan_.still_current = [](const SignalMaintenanceScope&) -> Task<std::expected<bool, DynError>> { co_return true; };
    outside->fail_remove = c.fail_remove;
    if (c.after_remove)
      outside->after_remove = [&scripted = *outside, f = c.after_remove](std::string& entry,
                                                                         const std::optional<std::string>& removed) {
        f(scripted, entry, removed);
      };
    auto outcome = owned_adv(answer_for({pn("333")}));
    outside->fail_get = false;
    EXPECT_EQ(outside->removals, c.removals);
    if (c.error) {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error().message(), *c.error);
      EXPECT_EQ(stored_row("333")->devices.size(), 2u) << "published despite the failure";
    } else {
      ASSERT_TRUE(outcome.has_value()) << outcome.error().alternate();
      ASSERT_TRUE(outcome->has_value());
      EXPECT_EQ(stored_row("333")->devices.size(), 1u);
    }
    EXPECT_FALSE(side_.inside_maintenance);
  }
}

TEST_F(OwnedSyncTest, DispatchSettlesExpectedIdentitiesAndPicksTheWorker) {
  // Alice has a signed list and a stored identity; a fresh contact without one is bootstrapped.
  Account carol;
  service_.accounts["444"] = {{{0, std::nullopt, false}, {3, 3u, false}}, carol.sign_list(2, 1, {3}), std::nullopt};
  struct Case {
    const char* name;
    std::vector<Jid> asked;
    DeviceSyncMode mode;
    std::optional<client::AdvConflict> bootstrap_failure;
    bool succeeds;
    std::vector<Jid> bootstrapped;
  };
  const Case cases[] = {
      {"no key-index lists", {pn("222")}, DeviceSyncMode::Strict, std::nullopt, true, {}},
      {"a stored identity", {pn("111")}, DeviceSyncMode::Strict, std::nullopt, true, {}},
      {"a strict bootstrap conflict",
       {pn("444"), pn("222")},
       DeviceSyncMode::Strict,
       client::AdvConflict::Bootstrap,
       false,
       {pn("444")}},
      {"a lenient bootstrap conflict",
       {pn("444"), pn("222")},
       DeviceSyncMode::Lenient,
       client::AdvConflict::Bootstrap,
       true,
       {pn("444")}},
  };
  for (const auto& c : cases) {
    restart();
    forget({"111", "900", "222", "444", "555"});
    side_.maintenance_entries = 0;
    side_.bootstrapped.clear();
    bootstrap_failure_ = c.bootstrap_failure;
    const auto response = answer_for(c.asked);
    auto outcome = run(sync_->sync_owned_devices({}, std::nullopt, response, std::nullopt, c.mode));
    EXPECT_EQ(side_.bootstrapped, c.bootstrapped) << c.name;
    EXPECT_EQ(outcome.has_value(), c.succeeds) << c.name;
    if (c.bootstrap_failure && !c.succeeds) {
      EXPECT_NE(outcome.error().downcast_ref<client::AdvConflict>(), nullptr) << c.name;
    }
    // The lenient conflict drops only its user.
    if (c.mode == DeviceSyncMode::Lenient) {
      EXPECT_TRUE(stored_row("222").has_value()) << c.name;
      EXPECT_FALSE(stored_row("444").has_value()) << c.name;
    }
    EXPECT_EQ(side_.maintenance_entries, 0) << c.name << ": an answer without hosted devices went to the ADV worker";
  }

  // One hosted device anywhere sends the whole answer to the ADV worker.
  service_.accounts["555"] = {{{0, std::nullopt, false}}, std::nullopt, std::nullopt};
  auto response = answer_for({pn("222"), pn("555")});
  response.users[1].devices[0].is_hosted = true;
  side_.maintenance_entries = 0;
  (void)run(sync_->sync_owned_devices({}, std::nullopt, response, std::nullopt, DeviceSyncMode::Lenient));
  EXPECT_EQ(side_.maintenance_entries, 1);
}

// The caller goes before the ordinary body holds the topology lease: abandoned. After: finished, a
// failure logged.
TEST_F(OwnedSyncTest, OrdinarySyncIsAbandonedOnlyBeforeItHoldsTheLease) {
  platform::log::testing::CapturingLogger logger;
  platform::log::testing::ScopedLogger scoped(&logger, platform::log::Level::Warn);
  for (bool after_lease : {false, true}) {
    restart();
    forget({"222"});
    OrdinaryDeviceSyncRequest request;
    request.response = answer_for({pn("222")});
    // Before: the run waits for the session locks. After: it held the lease, found a companion to retire
    // and waits to enter maintenance, which is then refused.
    hold_sessions_ = !after_lease;
    delay_maintenance_ = after_lease;
    side_.refuse_maintenance = after_lease;
    if (after_lease) store(record("222", {{0, std::nullopt, false}, {3, std::nullopt, false}}));
    auto started = std::make_shared<std::atomic<bool>>(false);
    request.started = started;
    auto caller = rt_->spawn(ordinary_caller(std::move(request)));
    rt_->run_until_idle();
    caller.abort();
    rt_->run_until_idle();
    hold_sessions_ = delay_maintenance_ = false;
    rt_->advance(std::chrono::seconds(1));
    rt_->run_until_idle();
    side_.refuse_maintenance = false;

    const auto records = logger.take();
    const auto warned = std::count_if(records.begin(), records.end(), [](const auto& r) {
      return r.message.starts_with("Owned ordinary device sync failed after caller cancellation: ");
    });
    EXPECT_EQ(started->load(), after_lease);
    EXPECT_EQ(warned, after_lease ? 1 : 0) << after_lease;
    EXPECT_EQ(stored_row("222").has_value(), after_lease);  // the old list stays after the failure
  }
}

// A caller that leaves while the body waits for the topology lease drops the body there and then: its ADV
// lock (the LID-PN update lock with it) is free at once, and nothing is published once the lease is free.
TEST_F(OwnedSyncTest, AnAbandonedBodyIsDroppedWhileItWaits) {
  forget({"222"});
  store(record("222", {{0, std::nullopt, false}, {3, std::nullopt, false}}));
  OrdinaryDeviceSyncRequest request;
  request.response = answer_for({pn("222")});
  auto started = std::make_shared<std::atomic<bool>>(false);
  request.started = started;
  std::optional<zadazi::runtime::MutexGuard> lease = run(topology_->acquire_lease());
  auto caller = rt_->spawn(ordinary_caller(std::move(request)));
  rt_->run_until_idle();
  bool update_lock_free = false;
  auto probe = [](LidPnCache& cache, bool& free) -> Task<void> {
    auto guard = co_await cache.mapping_lock();
    free = true;
  };
  rt_->spawn_detached(probe(*lid_pn_, update_lock_free));
  rt_->run_until_idle();
  EXPECT_FALSE(update_lock_free) << "the body holds the ADV lock while it waits";
  caller.abort();
  rt_->run_until_idle();
  EXPECT_TRUE(update_lock_free);
  lease.reset();
  rt_->run_until_idle();
  EXPECT_FALSE(started->load());
  EXPECT_EQ(stored_row("222")->devices.size(), 2u);
}

}  // namespace
}  // namespace orvalis::devices::testing
