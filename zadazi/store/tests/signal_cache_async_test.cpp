#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "fake_rows.h"
#include "held_lock.h"
#include "plain_records.h"
#include "platform/log/testing.h"
#include "run_task.h"
#include "zadazi/base/redaction.h"
#include "zadazi/runtime/asio_runtime.h"
#include "zadazi/runtime/test_runtime.h"
#include "zadazi/store/signal_cache.h"

namespace zadazi::store {
namespace {

using testing::Call;
using testing::FakeRows;

const ProtocolAddress kAlice("111:1@lid", 0);
const ProtocolAddress kBob("222@lid", 0);

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }
using testing::record_of;
IdentityKey key_of(std::uint8_t fill) {
  IdentityKey k;
  k.fill(fill);
  return k;
}

struct Fixture : ::testing::Test {
  runtime::TestRuntime rt;
  FakeRows rows;
  SignalCache cache{100, testing::kPlainRows};

  template <typename T>
  T run(runtime::Task<T> task) {
    return testing::run_to_end(rt, std::move(task));
  }
  template <typename T>
  void start(runtime::Task<T> task, std::optional<T>& out) {
    testing::start_in_background(rt, std::move(task), out);
  }
};

using SignalCacheAsync = Fixture;

// Fresh means a new session or sender-key record not yet written. Both flags clear and no queued commit:
// answered without the session lock. A queued commit is applied first, once, so that a fresh record it
// carries counts.
TEST_F(SignalCacheAsync, HasFreshChangesReadsTheFlagsAndAppliesQueuedCommitsOnce) {
  {
    testing::HeldLock held(cache.session_lock());
    EXPECT_FALSE(rt.run(cache.has_fresh_changes()).value_or(true));  // finishes while the lock is held
  }
  struct Case {
    const char* what;
    bool marked;
  };
  for (const Case c : {Case{"queued commit of a new record", true}, Case{"queued commit of an old one", false}}) {
    SCOPED_TRACE(c.what);
    SignalCache local{100, testing::kPlainRows, testing::kPlainSenderKeys};
    rows.sessions["111:1@lid.0"] = bytes_of("rec");
    ASSERT_TRUE(run(local.load_session(rows, kAlice)).value());
    const auto checkout = std::get<CheckoutRecord>(local.checkout_session(kAlice));
    {
      testing::HeldLock held(local.session_lock());
      const auto queued =
          local.commit_checkout(kAlice, record_of("new", c.marked), checkout.token, checkout.generation, true, 0, 0);
      ASSERT_TRUE(std::holds_alternative<CommitQueued>(queued));
    }
    EXPECT_FALSE(local.fresh_sessions_flag()->load());
    EXPECT_EQ(run(local.has_fresh_changes()), c.marked);
    EXPECT_FALSE(local.commits_pending());
  }
  SignalCache keys{100, testing::kPlainRows, testing::kPlainSenderKeys};
  run(keys.store_sender_key("120363@g.us:111@lid.0", testing::sender_key_of(3), true));
  EXPECT_TRUE(run(keys.has_fresh_changes()));
  ASSERT_TRUE(run(keys.flush(rows)).has_value());
  EXPECT_FALSE(run(keys.has_fresh_changes()));
}

TEST_F(SignalCacheAsync, LoadsCacheWhatTheStoreHoldsAndAnswerFromTheCacheAfterwards) {
  rows.sessions["111:1@lid.0"] = bytes_of("rec");
  EXPECT_EQ(run(cache.load_session(rows, kAlice)), true);
  EXPECT_EQ(run(cache.load_session(rows, kBob)), false);
  EXPECT_EQ(run(cache.load_session(rows, kAlice)), true);
  EXPECT_EQ(run(cache.load_session(rows, kBob)), false);  // absence is cached too
  EXPECT_EQ(rows.calls[Call::GetSession], 2);

  rows.identities["111:1@lid.0"] = key_of(5);
  auto alice = run(cache.get_identity(rows, kAlice));
  ASSERT_TRUE(alice.has_value() && alice->has_value());
  EXPECT_EQ(***alice, std::vector<std::uint8_t>(32, 5));
  auto bob = run(cache.get_identity(rows, kBob));
  ASSERT_TRUE(bob.has_value());
  EXPECT_FALSE(bob->has_value());
  EXPECT_FALSE(run(cache.get_identity(rows, kBob))->has_value());
  EXPECT_EQ(rows.calls[Call::LoadIdentity], 2);
}

TEST_F(SignalCacheAsync, StoreFailuresAreReturnedAndNothingIsCached) {
  rows.failures[Call::GetSession] = 1;
  rows.failures[Call::LoadIdentity] = 1;
  auto s = run(cache.load_session(rows, kAlice));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().kind, CacheError::Kind::Store);
  EXPECT_EQ(s.error().message, "disk I/O error");
  EXPECT_FALSE(run(cache.get_identity(rows, kAlice)).has_value());
  EXPECT_EQ(cache.has_session(kAlice), std::nullopt);
  EXPECT_FALSE(cache.try_get_identity(kAlice).cached);
}

TEST_F(SignalCacheAsync, ALoadRacingAResetRereadsTheStore) {
  rows.sessions["111:1@lid.0"] = bytes_of("old");
  rows.pause(Call::GetSession);
  std::optional<CacheResult<LoadedCheckout>> out;
  start(cache.checkout_session_async(rows, kAlice), out);
  ASSERT_TRUE(rows.reached(Call::GetSession));
  run(cache.reset());
  rows.sessions["111:1@lid.0"] = bytes_of("new");
  rows.resume(Call::GetSession);
  rt.run_until_idle();
  ASSERT_TRUE(out.has_value() && out->has_value());
  ASSERT_TRUE((*out)->record.has_value());
  EXPECT_EQ(text_of(*(*out)->record), "new");
  EXPECT_EQ((*out)->generation, 1u);
  EXPECT_EQ(rows.calls[Call::GetSession], 2);
}

TEST_F(SignalCacheAsync, ALoadOfANameCachedMeanwhileAnswersTheCachedValue) {
  rows.sessions["111:1@lid.0"] = bytes_of("stored");
  rows.pause(Call::GetSession);
  std::optional<CacheResult<LoadedCheckout>> out;
  start(cache.checkout_session_async(rows, kAlice), out);
  run(cache.store_session(kAlice, record_of("newer")));
  rows.resume(Call::GetSession);
  rt.run_until_idle();
  ASSERT_TRUE(out.has_value() && out->has_value());
  EXPECT_EQ(text_of(*(*out)->record), "newer");
}

// 65 evictions of other names during the read make it stale; the second read is cached.
TEST_F(SignalCacheAsync, ALoadRacingManyEvictionsRetries) {
  SignalCache small(4, testing::kPlainRows);
  rows.pause(Call::GetSession);
  std::optional<CacheResult<bool>> out;
  start(small.load_session(rows, kAlice), out);
  for (int i = 0; i < 200; ++i) {
    run(small.store_session(ProtocolAddress("9" + std::to_string(i) + "@lid", 0), record_of("x")));
    auto data = small.lock_sessions();
    data->dirty.clear();  // clean entries can be evicted
  }
  rows.sessions["111:1@lid.0"] = bytes_of("late");
  rows.resume(Call::GetSession);
  rt.run_until_idle();
  ASSERT_TRUE(out.has_value() && out->has_value());
  EXPECT_TRUE(**out);
  EXPECT_EQ(rows.calls[Call::GetSession], 2);
}

TEST_F(SignalCacheAsync, CheckoutOfAnUnknownAddressAndASecondCheckout) {
  auto first = run(cache.checkout_session_async(rows, kAlice));
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->record.has_value());
  auto second = run(cache.checkout_session_async(rows, kAlice));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, CacheError::Kind::AlreadyCheckedOut);
  EXPECT_EQ(second.error().message, "session is already checked out");
  EXPECT_EQ(run(cache.load_session(rows, kAlice)), false);  // checked out without a record
  EXPECT_TRUE(std::holds_alternative<Committed>(
      cache.commit_checkout(kAlice, record_of("r1"), first->token, first->generation, false, 0, 0)));
  EXPECT_EQ(run(cache.load_session(rows, kAlice)), true);
  EXPECT_EQ(rows.calls[Call::GetSession], 1);
}

// Persisting one record writes it at once and confirms it, so the next flush has nothing left to write.
TEST_F(SignalCacheAsync, PersistWritesOneRecordNowOrSaysWhyNot) {
  struct Case {
    const char* name;
    bool flushed_before = false;  // the record is already written
    bool checked_out = false;     // another operation holds the entry
    bool store_fails = false;
    bool unknown = false;  // nothing cached for the address
    std::optional<std::string> error;
    int writes = 0;  // put calls made by the persist
  };
  const Case cases[] = {
      {"dirty record", false, false, false, false, std::nullopt, 1},
      {"already written", true, false, false, false, std::nullopt, 0},
      {"checked out meanwhile", false, true, false, false, std::nullopt, 1},
      {"store refuses", false, false, true, false, "disk I/O error", 1},
      {"nothing cached", false, false, false, true, "no session record to persist", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRows store;
    SignalCache local(100, testing::kPlainRows);
    if (!c.unknown) {
      run(local.store_session(kAlice, record_of("raised", true)));
      EXPECT_TRUE(local.fresh_sessions_flag()->load());
    }
    if (c.flushed_before) {
      ASSERT_TRUE(run(local.flush(store)).has_value());
    }
    if (c.checked_out) {
      ASSERT_TRUE(std::holds_alternative<CheckoutRecord>(local.checkout_session(kAlice)));
    }
    if (c.store_fails) store.failures[Call::PutSessions] = 1;
    const int before = store.calls[Call::PutSessions];
    auto out = run(local.persist_session(store, kAlice));
    EXPECT_EQ(store.calls[Call::PutSessions] - before, c.writes);
    if (c.error) {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error().message, *c.error);
      if (c.store_fails) {
        EXPECT_TRUE(local.fresh_sessions_flag()->load());  // still owed to the store
        ASSERT_TRUE(run(local.flush(store)).has_value());
        EXPECT_EQ(store.sessions["111:1@lid.0"], bytes_of("raised"));
      }
      continue;
    }
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_EQ(store.sessions["111:1@lid.0"], bytes_of("raised"));
    EXPECT_FALSE(local.fresh_sessions_flag()->load());
    const int settled = store.calls[Call::PutSessions];
    ASSERT_TRUE(run(local.flush(store)).has_value());
    EXPECT_EQ(store.calls[Call::PutSessions], settled);  // nothing left to write
  }
}

// A flush that read an older record before the persist began must not land over the persisted one.
TEST_F(SignalCacheAsync, PersistWaitsForAFlushInFlight) {
  run(cache.store_session(kAlice, record_of("old")));
  rows.pause(Call::PutSessions);
  std::optional<CacheResult<void>> flushed;
  start(cache.flush(rows), flushed);
  ASSERT_TRUE(rows.reached(Call::PutSessions));
  run(cache.store_session(kAlice, record_of("raised", true)));
  std::optional<CacheResult<void>> persisted;
  start(cache.persist_session(rows, kAlice), persisted);
  EXPECT_FALSE(persisted.has_value());  // behind the flush
  rows.resume(Call::PutSessions);
  rt.run_until_idle();
  ASSERT_TRUE(flushed.has_value() && flushed->has_value());
  ASSERT_TRUE(persisted.has_value() && persisted->has_value());
  EXPECT_EQ(rows.sessions["111:1@lid.0"], bytes_of("raised"));
  EXPECT_FALSE(cache.fresh_sessions_flag()->load());
}

TEST_F(SignalCacheAsync, FlushWritesDeletesAndConfirmsOnlyWhatItWrote) {
  run(cache.store_session(kAlice, record_of("a1")));
  rows.sessions["222@lid.0"] = bytes_of("gone");
  ASSERT_EQ(run(cache.load_session(rows, kBob)), true);
  run(cache.delete_session(kBob));
  ASSERT_TRUE(run(cache.save_identity(rows, kAlice, key_of(3))).has_value());
  ASSERT_TRUE(run(cache.flush(rows)).has_value());
  EXPECT_EQ(rows.sessions.at("111:1@lid.0"), bytes_of("a1"));
  EXPECT_FALSE(rows.sessions.contains("222@lid.0"));
  EXPECT_EQ(rows.identities.at("111:1@lid.0"), key_of(3));
  // Nothing is left: a second flush makes no store call.
  const auto calls = rows.calls;
  ASSERT_TRUE(run(cache.flush(rows)).has_value());
  EXPECT_EQ(rows.calls, calls);
}

// A write made while the flush waits for the store stays dirty and goes with the next flush.
TEST_F(SignalCacheAsync, AWriteRacingTheFlushIsKeptForTheNextOne) {
  run(cache.store_session(kAlice, record_of("v1")));
  rows.pause(Call::PutSessions);
  std::optional<CacheResult<void>> flushed;
  start(cache.flush(rows), flushed);
  ASSERT_TRUE(rows.reached(Call::PutSessions));
  run(cache.store_session(kAlice, record_of("v2")));
  rows.resume(Call::PutSessions);
  rt.run_until_idle();
  ASSERT_TRUE(flushed.has_value() && flushed->has_value());
  EXPECT_EQ(rows.sessions.at("111:1@lid.0"), bytes_of("v1"));
  EXPECT_TRUE(cache.lock_sessions()->dirty.contains("111:1@lid.0"));
  ASSERT_TRUE(run(cache.flush(rows)).has_value());
  EXPECT_EQ(rows.sessions.at("111:1@lid.0"), bytes_of("v2"));
  EXPECT_FALSE(cache.lock_sessions()->dirty.contains("111:1@lid.0"));
}

// Each failing step leaves its changes for the next flush and stops the steps after it.
TEST_F(SignalCacheAsync, AFailedFlushLosesNothing) {
  const Call steps[] = {Call::PutSessions, Call::DeleteSessions, Call::PutIdentities, Call::DeleteIdentities};
  for (const Call failing : steps) {
    SCOPED_TRACE(static_cast<int>(failing));
    FakeRows store;
    SignalCache c(100, testing::kPlainRows);
    store.sessions["222@lid.0"] = bytes_of("old");
    store.identities["222@lid.0"] = key_of(9);
    ASSERT_EQ(run(c.load_session(store, kBob)), true);
    ASSERT_TRUE(run(c.get_identity(store, kBob)).has_value());
    run(c.store_session(kAlice, record_of("a")));
    run(c.delete_session(kBob));
    ASSERT_TRUE(run(c.save_identity(store, kAlice, key_of(1))).has_value());
    run(c.delete_identity(kBob));
    store.failures[failing] = 1;
    auto failed = run(c.flush(store));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message, "disk I/O error");
    ASSERT_TRUE(run(c.flush(store)).has_value());
    EXPECT_EQ(store.sessions.at("111:1@lid.0"), bytes_of("a"));
    EXPECT_FALSE(store.sessions.contains("222@lid.0"));
    EXPECT_EQ(store.identities.at("111:1@lid.0"), key_of(1));
    EXPECT_FALSE(store.identities.contains("222@lid.0"));
  }
}

TEST_F(SignalCacheAsync, ACorruptIdentityKeyIsDroppedAndTheFlushGoesOn) {
  platform::log::testing::CapturingLogger logger;
  platform::log::testing::ScopedLogger scope(&logger, platform::log::Level::Error);
  ASSERT_TRUE(run(cache.save_identity(rows, kAlice, key_of(1))).has_value());
  {
    auto data = cache.lock_identities();
    data->identities.insert(share_text(kBob.full_text()),
                            std::optional<SharedKey>(std::make_shared<const std::vector<std::uint8_t>>(31, 2)));
    data->dirty.insert(data->identities.find(kBob.full_text())->key);
  }
  ASSERT_TRUE(run(cache.flush(rows)).has_value());
  EXPECT_EQ(rows.identities.at("111:1@lid.0"), key_of(1));
  EXPECT_FALSE(rows.identities.contains("222@lid.0"));
  const auto logged = logger.take();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].message.find("Corrupted identity key for addr#"), std::string::npos);
  EXPECT_NE(logged[0].message.find("expected 32 bytes, got 31"), std::string::npos);
  // The address stays out of the log; its tag is a keyed hash, whose hex digits may hold any run.
  EXPECT_EQ(base::without_redaction_tags(logged[0].message).find("222"), std::string::npos);
  EXPECT_EQ(logged[0].message, corrupted_identity_key_text(kBob.full_text(), 31) + "; dropping it");
  // The bad key is gone from the cache: the next read loads the store's value and later flushes pass.
  EXPECT_FALSE(cache.try_get_identity(kBob).cached);
  ASSERT_TRUE(run(cache.save_identity(rows, kAlice, key_of(4))).has_value());
  ASSERT_TRUE(run(cache.flush(rows)).has_value());
  EXPECT_EQ(rows.identities.at("111:1@lid.0"), key_of(4));
}

TEST(CorruptedIdentityKeyText, NamesTheAddressByItsTagAndTheLength) {
  struct Case {
    std::string_view name;
    std::size_t length;
    std::string_view digits;
  };
  for (const Case& c : {Case{"15551234567.0", 31, "15551234567"}, Case{"15551234567:3@s.whatsapp.net.0", 0, "1555123"},
                        Case{"222@lid.0", 33, "222@lid"}}) {
    const std::string text = corrupted_identity_key_text(c.name, c.length);
    EXPECT_EQ(text, "Corrupted identity key for " + base::redaction_tag("addr#", c.name) + ": expected 32 bytes, got " +
                        std::to_string(c.length));
    EXPECT_EQ(text.find(c.digits), std::string::npos) << text;
  }
  // One address, one tag: two failures of the same key can be matched in the log.
  EXPECT_EQ(corrupted_identity_key_text("15551234567.0", 1).substr(0, 48),
            corrupted_identity_key_text("15551234567.0", 2).substr(0, 48));
}

TEST_F(SignalCacheAsync, AResetDiscardsUnflushedStateAndStalesEarlierCheckouts) {
  rows.sessions["111:1@lid.0"] = bytes_of("durable");
  auto out = run(cache.checkout_session_async(rows, kAlice));
  ASSERT_TRUE(out.has_value());
  run(cache.store_session(kBob, record_of("unflushed")));
  const auto before = cache.identity_journal()->snapshot();
  const InstanceId epoch = cache.lock_sessions()->epoch;
  run(cache.reset());
  EXPECT_TRUE(std::holds_alternative<CommitStale>(
      cache.commit_checkout(kAlice, record_of("advanced"), out->token, out->generation, true, 0, 0)));
  EXPECT_FALSE(cache.identity_journal()->begin_if_current(before, {}, {}).has_value());
  EXPECT_FALSE(cache.identity_journal()->is_current_any(before));
  const auto journal = cache.identity_journal()->state();
  EXPECT_EQ(journal.open_tickets, 0u) << "the reset's global ticket is closed at its end";
  EXPECT_EQ(journal.floor, journal.seq);
  const InstanceId new_epoch = cache.lock_sessions()->epoch;
  EXPECT_NE(new_epoch, epoch);
  EXPECT_EQ(cache.lock_sender_keys()->epoch, new_epoch) << "one new epoch for both sections";
  EXPECT_FALSE(cache.fresh_sessions_flag()->load());
  EXPECT_FALSE(cache.commits_pending());
  ASSERT_TRUE(run(cache.flush(rows)).has_value());
  EXPECT_FALSE(rows.sessions.contains("222@lid.0"));
  EXPECT_EQ(rows.sessions.at("111:1@lid.0"), bytes_of("durable"));
  auto again = run(cache.checkout_session_async(rows, kAlice));
  ASSERT_TRUE(again.has_value() && again->record.has_value());
  EXPECT_EQ(text_of(*again->record), "durable");
}

TEST_F(SignalCacheAsync, DeleteIdentityJournalsTheUserAndTheFlushDeletesTheRow) {
  rows.identities["111:1@lid.0"] = key_of(6);
  const auto before = cache.identity_journal()->stable_position();
  run(cache.delete_identity(kAlice));
  const std::string_view watched[] = {"111"};
  EXPECT_FALSE(cache.identity_journal()->record_if_unchanged(1, before.position, watched, {}).accepted);
  EXPECT_FALSE(run(cache.get_identity(rows, kAlice))->has_value());
  ASSERT_TRUE(run(cache.flush(rows)).has_value());
  EXPECT_FALSE(rows.identities.contains("111:1@lid.0"));
}

TEST_F(SignalCacheAsync, UserStateAndUnflushedChanges) {
  struct Case {
    std::string_view dirty_name;
    std::string_view user;
    bool unflushed;
  };
  const Case cases[] = {{"123:4@lid", "123", true},
                        {"123@s.whatsapp.net", "123", true},
                        {"1234@lid", "123", false},
                        {"99@lid", "123", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dirty_name);
    SignalCache fresh(100, testing::kPlainRows);
    run(fresh.store_session(ProtocolAddress(std::string(c.dirty_name), 0), record_of("r")));
    EXPECT_EQ(run(fresh.user_has_unflushed_changes(c.user)), c.unflushed);
  }
  run(cache.store_session(kAlice, record_of("r")));
  EXPECT_EQ(run(cache.user_has_state(rows, "111")), true);
  EXPECT_EQ(rows.calls[Call::UserState], 0);  // answered by the index
  rows.sessions["333@lid.0"] = bytes_of("r");
  EXPECT_EQ(run(cache.user_has_state(rows, "333")), true);
  EXPECT_EQ(run(cache.user_has_state(rows, "444")), false);
  EXPECT_EQ(rows.calls[Call::UserState], 2);
}

// Tasks on two threads check out and commit the same few sessions while flushes run; every commit that
// was accepted advances its session exactly once and the final flush writes what the cache holds.
TEST(SignalCacheConcurrency, CheckoutsRacingCommitsAndFlushesLoseNothing) {
  auto started = runtime::AsioRuntime::start();
  ASSERT_TRUE(started.has_value());
  auto rt = *started;
  FakeRows rows;
  SignalCache cache(100, testing::kPlainRows);
  const ProtocolAddress addresses[] = {ProtocolAddress("1@lid", 0), ProtocolAddress("2@lid", 0),
                                       ProtocolAddress("3@lid", 0)};
  std::atomic<int> accepted[3] = {0, 0, 0};
  constexpr int kTasks = 8;
  constexpr int kRounds = 200;
  std::atomic<int> done{0};
  auto worker = [&](int id) -> runtime::Task<void> {
    for (int round = 0; round < kRounds; ++round) {
      const int which = (id + round) % 3;
      const auto& address = addresses[which];
      auto out = co_await cache.checkout_session_async(rows, address);
      if (!out) {
        co_await rt->yield_now();
        continue;
      }
      const int n = out->record ? std::stoi(std::string(text_of(*out->record))) : 0;
      const std::string next = std::to_string(n + 1);
      auto committed =
          cache.commit_checkout(address, record_of(next), out->token, out->generation, out->record.has_value(), 0, 0);
      if (std::holds_alternative<Committed>(committed)) {
        ++accepted[which];
      } else if (const auto* queued = std::get_if<CommitQueued>(&committed)) {
        auto data = co_await cache.lock_sessions_async();  // applies the queue
        if (queued->completion->load()) ++accepted[which];
      }
      if (round % 50 == 0) {
        auto flushed = co_await cache.flush(rows);
        EXPECT_TRUE(flushed.has_value());
      }
    }
    ++done;
  };
  for (int i = 0; i < kTasks; ++i) rt->spawn_detached(worker(i));
  while (done.load() < kTasks) std::this_thread::yield();
  ASSERT_TRUE(rt->block_on(cache.flush(rows)).value().has_value());
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto& row = rows.sessions.at(std::string(addresses[i].full_text()));
    EXPECT_EQ(std::string(row.begin(), row.end()), std::to_string(accepted[i].load()));
  }
  rt->shutdown();
}

// Resets racing checkouts: once a reset has finished, no checkout made before it can be committed, and
// the cache ends in the last reset's generation with nothing of earlier ones.
TEST(SignalCacheConcurrency, ResetsRacingCheckoutsStaleEveryEarlierCheckout) {
  auto started = runtime::AsioRuntime::start();
  ASSERT_TRUE(started.has_value());
  auto rt = *started;
  FakeRows rows;
  SignalCache cache(100, testing::kPlainRows);
  const ProtocolAddress address("5@lid", 0);
  std::atomic<int> done{0};
  std::atomic<std::uint64_t> finished_resets{0};
  std::atomic<int> stale_accepted{0};
  std::atomic<int> accepted{0};
  auto worker = [&]() -> runtime::Task<void> {
    for (int round = 0; round < 300; ++round) {
      auto out = co_await cache.checkout_session_async(rows, address);
      if (!out) {
        co_await rt->yield_now();
        continue;
      }
      co_await rt->yield_now();
      const std::uint64_t finished = finished_resets.load();
      auto committed =
          cache.commit_checkout(address, record_of("x"), out->token, out->generation, out->record.has_value(), 0, 0);
      if (std::holds_alternative<Committed>(committed)) {
        ++accepted;
        if (out->generation < finished) ++stale_accepted;
      }
    }
    ++done;
  };
  auto resetter = [&]() -> runtime::Task<void> {
    for (int i = 0; i < 50; ++i) {
      co_await cache.reset();
      finished_resets.store(cache.generation());
      co_await rt->yield_now();
    }
    ++done;
  };
  for (int i = 0; i < 3; ++i) rt->spawn_detached(worker());
  rt->spawn_detached(resetter());
  while (done.load() < 4) std::this_thread::yield();
  EXPECT_EQ(stale_accepted.load(), 0);
  EXPECT_GT(accepted.load(), 0);
  EXPECT_EQ(cache.generation(), 50u);
  EXPECT_EQ(cache.lock_sessions()->generation, 50u);
  rt->shutdown();
}

}  // namespace
}  // namespace zadazi::store
