#include "orvalis/persistence/persistence_manager.h"

#include <gtest/gtest.h>
#include <platform/log/testing.h>
#include <zadazi/runtime/asio_runtime.h>
#include <zadazi/runtime/test_runtime.h>

#include <algorithm>
#include <boost/asio/awaitable.hpp>

#include "fake_device_store.h"
#include "orvalis/store/mobile_session.h"

namespace orvalis::persistence {
namespace {

using namespace std::chrono_literals;
using testing::FakeDeviceStore;
using zadazi::runtime::TestRuntime;
namespace plog = platform::log;

std::int64_t fixed_clock() { return 1'700'000'000'000; }

struct Fixture : ::testing::Test {
  TestRuntime rt;
  std::shared_ptr<FakeDeviceStore> store = std::make_shared<FakeDeviceStore>();

  std::shared_ptr<PersistenceManager> open(OpenOptions options = {}) {
    auto opened = rt.run(PersistenceManager::open(store, rt, std::move(options), fixed_clock));
    EXPECT_TRUE(opened && *opened);
    return opened && *opened ? **opened : nullptr;
  }
  void command(const std::shared_ptr<PersistenceManager>& pm, DeviceCommand c) {
    EXPECT_TRUE(rt.run(pm->process_device_command(std::move(c))));
  }
  store::StoreResult<void> flush(const std::shared_ptr<PersistenceManager>& pm) {
    auto r = rt.run(pm->flush());
    EXPECT_TRUE(r.has_value()) << "flush did not finish";
    return r ? *r : std::unexpected(store::StoreError::validation("unfinished"));
  }
  std::size_t saves() {
    std::lock_guard lock(store->state->mutex);
    return store->state->saves.size();
  }
};

TEST_F(Fixture, AMobileSessionForOtherKeysIsRefusedAndChangesNothing) {
  auto pm = open();
  ASSERT_TRUE(pm);
  store::MobileSessionBinding foreign;
  foreign.identity_hash.fill(9);
  auto refused = rt.run(pm->try_device_command(cmd::SetMobileSession{foreign}));
  ASSERT_TRUE(refused);
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error().message(), "data validation failed: mobile identity binding mismatch");
  EXPECT_EQ(pm->device_snapshot()->row.mobile_session_binding, nullptr);

  const auto& row = pm->device_snapshot()->row;
  store::MobileSessionBinding own;
  own.identity_hash = store::identity_binding_hash(row.identity_key, row.noise_key);
  auto applied = rt.run(pm->try_device_command(cmd::SetMobileSession{own}));
  ASSERT_TRUE(applied && *applied) << (applied && !*applied ? applied->error().message() : "");
  ASSERT_NE(pm->device_snapshot()->row.mobile_session_binding, nullptr);
  EXPECT_EQ(pm->device_snapshot()->row.mobile_session_binding->identity_hash, own.identity_hash);
}

TEST_F(Fixture, NewAccountIsCreatedSavedAndReloadedEqual) {
  auto pm = open(OpenOptions{.push_name = "Ada", .props_override = {}});
  EXPECT_TRUE(store->state->row_exists);  // the row was created
  // from an identity the manager made on its own clock: the store makes none
  ASSERT_TRUE(store->state->created.has_value());
  EXPECT_EQ(store->state->created->last_signed_pre_key_rotation_ms, fixed_clock());
  EXPECT_GE(store->state->created->registration_id, 1u);
  EXPECT_LE(store->state->created->registration_id, 2147483647u);
  EXPECT_EQ(store->state->created->signed_pre_key_id, 1u);
  const auto first = pm->device_snapshot();
  EXPECT_EQ(first->row.push_name, "Ada");
  EXPECT_EQ(first->row.last_signed_pre_key_rotation_ms, fixed_clock());
  ASSERT_TRUE(pm->dirty());
  ASSERT_TRUE(flush(pm));
  EXPECT_FALSE(pm->dirty());
  ASSERT_EQ(saves(), 1u);

  pm.reset();
  auto again = open();
  EXPECT_EQ(again->device_snapshot()->row, first->row);
  EXPECT_FALSE(again->dirty());
}

TEST_F(Fixture, OpeningWithoutChangesWritesNothing) {
  auto pm = open();
  EXPECT_FALSE(pm->dirty());
  ASSERT_TRUE(flush(pm));
  EXPECT_EQ(store->state->save_calls.load(), 0);
}

TEST_F(Fixture, OpenFailsWithTheStoreError) {
  struct Case {
    const char* name;
    bool fail_exists;
    bool fail_load;
    store::StoreError::Kind kind;
  };
  const Case cases[] = {{"exists", true, false, store::StoreError::Kind::Connection},
                        {"load", false, true, store::StoreError::Kind::Database}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store->state->fail_exists = c.fail_exists;
    store->state->fail_load = c.fail_load;
    auto opened = rt.run(PersistenceManager::open(store, rt, {}, fixed_clock));
    ASSERT_TRUE(opened);
    ASSERT_FALSE(*opened);
    EXPECT_EQ(opened->error().kind(), c.kind);
  }
}

TEST_F(Fixture, PropsOverrideIsLoggedAndApplied) {
  plog::testing::CapturingLogger logger;
  plog::testing::ScopedLogger scope(&logger, plog::Level::Info);
  DevicePropsOverride o;
  o.os = "Velmora";
  o.version = AppVersion{1, 2, {}, {}, {}};
  auto pm = open(OpenOptions{.push_name = {}, .props_override = o});
  EXPECT_EQ(pm->device_snapshot()->props->os, "Velmora");
  const auto records = logger.take();
  const bool logged = std::any_of(records.begin(), records.end(), [](const auto& r) {
    return r.target == "orvalis::bot" &&
           r.message ==
               "Applying device props override: os=Some(\"Velmora\") version=Some(1.2.0) platform_type=None "
               "require_full_sync=None history_sync_config=default";
  });
  EXPECT_TRUE(logged);
}

TEST_F(Fixture, FailedSaveStaysDirtyAndIsWrittenByTheNextFlush) {
  auto pm = open();
  command(pm, cmd::SetPushName{"one"});
  store->state->fail_next_saves = 1;
  auto failed = flush(pm);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), store::StoreError::Kind::Database);
  EXPECT_TRUE(pm->dirty());
  ASSERT_TRUE(flush(pm));
  ASSERT_EQ(saves(), 1u);
  EXPECT_EQ(store->state->saves.back().push_name, "one");
}

TEST_F(Fixture, SaveOfACancelledFlushIsFinishedByTheNextOne) {
  auto pm = open();
  command(pm, cmd::SetPushName{"first"});
  store->state->paused = true;
  auto handle = rt.spawn([](std::shared_ptr<PersistenceManager> pm) -> Task<void> { (void)co_await pm->flush(); }(pm));
  rt.run_until_idle();
  ASSERT_EQ(store->state->saves_waiting.load(), 1);
  handle.abort();  // the caller gives up while the store writes
  rt.run_until_idle();
  command(pm, cmd::SetPushName{"second"});

  auto next = std::make_shared<std::optional<store::StoreResult<void>>>();
  rt.spawn_detached([](std::shared_ptr<PersistenceManager> pm, auto out) -> Task<void> {
    out->emplace(co_await pm->flush());
  }(pm, next));
  rt.run_until_idle();
  EXPECT_FALSE(next->has_value());  // waits for the save left behind
  store->open_gate();
  rt.run_until_idle();
  ASSERT_TRUE(next->has_value());
  ASSERT_TRUE(**next);
  ASSERT_EQ(saves(), 2u);
  EXPECT_EQ(store->state->saves[0].push_name, "first");
  EXPECT_EQ(store->state->saves[1].push_name, "second");
}

TEST_F(Fixture, FailureOfAnAbandonedSaveIsReturnedByTheNextFlush) {
  auto pm = open();
  command(pm, cmd::SetPushName{"lost?"});
  store->state->paused = true;
  store->state->fail_next_saves = 1;
  auto handle = rt.spawn([](std::shared_ptr<PersistenceManager> pm) -> Task<void> { (void)co_await pm->flush(); }(pm));
  rt.run_until_idle();
  handle.abort();
  store->open_gate();
  rt.run_until_idle();
  auto next = flush(pm);
  ASSERT_FALSE(next);
  EXPECT_TRUE(pm->dirty());
  ASSERT_TRUE(flush(pm));
  ASSERT_EQ(saves(), 1u);
  EXPECT_EQ(store->state->saves[0].push_name, "lost?");
}

TEST_F(Fixture, IdentityCommandsWaitForARunningSave) {
  auto pm = open();
  command(pm, cmd::SetPushName{"x"});
  store->state->paused = true;
  auto flushing =
      rt.spawn([](std::shared_ptr<PersistenceManager> pm) -> Task<void> { (void)co_await pm->flush(); }(pm));
  rt.run_until_idle();
  bool lid_done = false;
  bool name_done = false;
  rt.spawn_detached([](std::shared_ptr<PersistenceManager> pm, bool& done) -> Task<void> {
    DeviceCommand c = cmd::SetLid{zadazi::binary::Jid()};
    co_await pm->process_device_command(std::move(c));
    done = true;
  }(pm, lid_done));
  rt.spawn_detached([](std::shared_ptr<PersistenceManager> pm, bool& done) -> Task<void> {
    DeviceCommand c = cmd::SetPushName{"y"};
    co_await pm->process_device_command(std::move(c));
    done = true;
  }(pm, name_done));
  rt.run_until_idle();
  EXPECT_TRUE(name_done);
  EXPECT_FALSE(lid_done);
  store->open_gate();
  rt.run_until_idle();
  EXPECT_TRUE(lid_done);
}

TEST_F(Fixture, SaverCoalescesABurstAndFlushesOnShutdown) {
  auto pm = open();
  auto shutdown = std::make_shared<ShutdownSignal>();
  pm->start_background_saver(1s, shutdown);
  rt.run_until_idle();
  EXPECT_EQ(store->state->save_calls.load(), 0);  // nothing changed: the store is not touched
  for (std::uint32_t i = 0; i < 200; ++i) rt.spawn_detached(pm->process_device_command(cmd::SetPreKeyWatermarks{i, i}));
  rt.run_until_idle();
  EXPECT_GE(saves(), 1u);
  EXPECT_LE(saves(), 5u);
  EXPECT_EQ(store->state->saves.back().next_pre_key_id, 199u);
  for (std::uint32_t i = 200; i < 300; ++i) {
    rt.spawn_detached(pm->process_device_command(cmd::SetPreKeyWatermarks{i, i}));
  }
  shutdown->begin();
  rt.run_until_idle();
  EXPECT_EQ(pm->saver_status().state, SaverState::Ended);
  EXPECT_FALSE(pm->dirty());
  EXPECT_EQ(store->state->saves.back().next_pre_key_id, 299u);
  EXPECT_LT(saves(), 20u);
}

TEST_F(Fixture, SaverHaltsAfterTenFailuresAndSaysSo) {
  struct Case {
    const char* name;
    bool initial_fails;
    std::vector<std::string> expected;
  };
  const auto counts = [](int from) {
    std::vector<std::string> out;
    for (int i = from; i <= 9; ++i) out.push_back(fmt::format("Background saver flush failed ({}/10): database", i));
    out.push_back("Background saver: 10 consecutive flush failures, halting to prevent silent data loss.");
    return out;
  };
  std::vector<Case> cases;
  {
    auto with_initial = counts(2);
    with_initial.insert(with_initial.begin(), "Background saver: initial flush failed: database");
    cases.push_back({"initial flush fails first", true, with_initial});
  }
  cases.push_back({"after a good initial flush", false, counts(1)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store = std::make_shared<FakeDeviceStore>();
    auto pm = open();
    if (c.initial_fails) command(pm, cmd::SetPushName{"dirty"});
    store->state->fail_next_saves = 1000;
    plog::testing::CapturingLogger logger;
    plog::testing::ScopedLogger scope(&logger, plog::Level::Error);
    bool halted_seen = false;
    rt.spawn_detached([](std::shared_ptr<PersistenceManager> pm, bool& seen) -> Task<void> {
      auto l = pm->saver_halted_event().listen();
      co_await l.wait();
      seen = true;
    }(pm, halted_seen));
    pm->start_background_saver(1s);
    rt.run_until_idle();
    if (!c.initial_fails) command(pm, cmd::SetPushName{"dirty"});
    for (int i = 0; i < 30 && !pm->saver_halted(); ++i) {
      rt.advance(1s);
      rt.run_until_idle();
    }
    ASSERT_TRUE(pm->saver_halted());
    EXPECT_TRUE(halted_seen);
    const auto status = pm->saver_status();
    EXPECT_EQ(status.state, SaverState::Halted);
    EXPECT_EQ(status.consecutive_failures, 10u);
    ASSERT_TRUE(status.last_error);
    const int calls = store->state->save_calls.load();
    rt.advance(10s);
    rt.run_until_idle();
    EXPECT_EQ(store->state->save_calls.load(), calls);  // no further cycles

    const auto records = logger.take();
    ASSERT_EQ(records.size(), c.expected.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i].level, plog::Level::Error);
      EXPECT_EQ(records[i].message.rfind(c.expected[i], 0), 0u) << records[i].message;
    }
    // Explicit flushes still work once the store recovers.
    store->state->fail_next_saves = 0;
    ASSERT_TRUE(flush(pm));
    EXPECT_EQ(saves(), 1u);
  }
}

TEST_F(Fixture, ASuccessResetsTheFailureCount) {
  auto pm = open();
  pm->start_background_saver(1s);
  rt.run_until_idle();
  for (int round = 0; round < 2; ++round) {
    store->state->fail_next_saves = 9;
    command(pm, cmd::SetPushName{fmt::format("r{}", round)});
    for (int i = 0; i < 12; ++i) {
      rt.advance(1s);
      rt.run_until_idle();
    }
    EXPECT_FALSE(pm->saver_halted());
    EXPECT_FALSE(pm->dirty());
  }
  EXPECT_EQ(pm->saver_status().consecutive_failures, 0u);
}

TEST_F(Fixture, SaverStartIsLoggedWithItsInterval) {
  struct Case {
    zadazi::runtime::Duration interval;
    const char* shown;
  };
  const Case cases[] = {{30s, "30s"}, {1500ms, "1.5s"}, {250ms, "250ms"}, {1200us, "1.2ms"}};
  for (const auto& c : cases) {
    plog::testing::CapturingLogger logger;
    plog::testing::ScopedLogger scope(&logger, plog::Level::Debug);
    auto pm = open();
    (void)logger.take();
    pm->start_background_saver(c.interval);
    const auto records = logger.take();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0].level, plog::Level::Debug);
    EXPECT_EQ(records[0].target, "orvalis::store::persistence_manager");
    EXPECT_EQ(records[0].message, std::string("Background saver started (interval ") + c.shown + ")");
    pm.reset();
    rt.advance(c.interval);
    rt.run_until_idle();
  }
}

TEST_F(Fixture, SaverEndsWhenTheManagerIsDropped) {
  plog::testing::CapturingLogger logger;
  plog::testing::ScopedLogger scope(&logger, plog::Level::Debug);
  auto pm = open();
  pm->start_background_saver(1s);
  rt.run_until_idle();
  pm.reset();
  (void)logger.take();
  rt.advance(1s);
  rt.run_until_idle();
  const auto records = logger.take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "PersistenceManager dropped, exiting background saver.");
  EXPECT_EQ(rt.armed_timers(), 0u);
  EXPECT_EQ(store->state->save_calls.load(), 0);
}

// Commands and flushes from several threads: whatever the interleaving, a last flush leaves the store with
// the final record, and no snapshot is ever half a command.
TEST(PersistenceManagerThreads, CommandsRacingFlushesEndWithTheLastRecordStored) {
  auto rt = zadazi::runtime::AsioRuntime::start();
  ASSERT_TRUE(rt);
  auto store = std::make_shared<FakeDeviceStore>();
  auto opened = (*rt)->block_on(PersistenceManager::open(store, **rt, {}, fixed_clock));
  ASSERT_TRUE(opened && *opened);
  auto pm = **opened;
  constexpr std::uint32_t kPerTask = 200;
  std::atomic<int> torn{0};
  auto writer = [](std::shared_ptr<PersistenceManager> pm, std::uint32_t base) -> Task<void> {
    for (std::uint32_t i = 0; i < kPerTask; ++i) {
      DeviceCommand c = cmd::SetPreKeyWatermarks{base + i, base + i};
      co_await pm->process_device_command(std::move(c));
    }
  };
  auto flusher = [](std::shared_ptr<PersistenceManager> pm, std::atomic<int>& torn) -> Task<void> {
    for (int i = 0; i < 100; ++i) {
      (void)co_await pm->flush();
      const auto s = pm->device_snapshot();
      if (s->row.next_pre_key_id != s->row.first_unupload_pre_key_id) ++torn;
    }
  };
  auto a = (*rt)->spawn(writer(pm, 0));
  auto b = (*rt)->spawn(writer(pm, 100000));
  auto f = (*rt)->spawn(flusher(pm, torn));
  while (!a.finished() || !b.finished() || !f.finished()) std::this_thread::sleep_for(1ms);
  auto last = (*rt)->block_on(pm->flush());
  ASSERT_TRUE(last && *last);
  EXPECT_EQ(torn.load(), 0);
  std::lock_guard lock(store->state->mutex);
  ASSERT_TRUE(store->state->row);
  EXPECT_EQ(*store->state->row, pm->device_snapshot()->row);
  for (const auto& saved : store->state->saves) EXPECT_EQ(saved.next_pre_key_id, saved.first_unupload_pre_key_id);
}

}  // namespace
}  // namespace orvalis::persistence
