#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fake_rows.h"
#include "plain_records.h"
#include "run_task.h"
#include "zadazi/runtime/test_runtime.h"
#include "zadazi/store/signal_cache.h"

namespace zadazi::store {
namespace {

using testing::Call;
using testing::FakeRows;
using testing::label_of;
using testing::sender_key_of;

const std::string kGroup = "120363@g.us::111@s.whatsapp.net::0";
const std::string kOther = "120363@g.us::222@s.whatsapp.net::0";

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

struct SenderKeys : ::testing::Test {
  runtime::TestRuntime rt;
  FakeRows rows;
  SignalCache cache{100, testing::kPlainRows, testing::kPlainSenderKeys};

  template <typename T>
  T run(runtime::Task<T> task) {
    return testing::run_to_end(rt, std::move(task));
  }
  template <typename T>
  void start(runtime::Task<T> task, std::optional<T>& out) {
    testing::start_in_background(rt, std::move(task), out);
  }
  // The label of the cached record, 0 for a known absence; none when the load failed.
  std::optional<std::uint32_t> load(const std::string& name) {
    auto loaded = run(cache.load_sender_key(rows, name));
    if (!loaded) return std::nullopt;
    return loaded->has_value() && **loaded != nullptr ? label_of(***loaded) : 0;
  }
  bool dirty(const std::string& name) { return cache.lock_sender_keys()->dirty.contains(name); }
};

TEST_F(SenderKeys, LoadsCacheRecordsAndAbsencesAndReadTheStoreOnce) {
  rows.sender_keys[kGroup] = bytes_of("7");
  EXPECT_EQ(load(kGroup), 7u);
  EXPECT_EQ(load(kOther), 0u);
  EXPECT_EQ(load(kGroup), 7u);
  EXPECT_EQ(load(kOther), 0u);
  EXPECT_EQ(rows.calls[Call::GetSenderKey], 2);
  EXPECT_FALSE(dirty(kGroup));  // loading is not a change
}

// A failed read and an undecodable row are errors and leave nothing cached, so the next load reads again.
TEST_F(SenderKeys, FailedOrUndecodableReadsAreNotCached) {
  struct Case {
    const char* what;
    bool store_fails;
    std::string row;
    CacheError::Kind kind;
  };
  const Case cases[] = {{"store failure", true, "5", CacheError::Kind::Store},
                        {"undecodable row", false, "not a record", CacheError::Kind::UndecodableRecord}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SignalCache local{100, testing::kPlainRows, testing::kPlainSenderKeys};
    FakeRows store;
    store.sender_keys[kGroup] = bytes_of(c.row);
    if (c.store_fails) store.failures[Call::GetSenderKey] = 1;
    auto failed = run(local.load_sender_key(store, kGroup));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, c.kind);
    EXPECT_EQ(local.lock_sender_keys()->keys.find(kGroup), nullptr);
    store.sender_keys[kGroup] = bytes_of("9");
    auto again = run(local.load_sender_key(store, kGroup));
    ASSERT_TRUE(again.has_value() && again->has_value());
    EXPECT_EQ(label_of(***again), 9u);
    EXPECT_EQ(store.calls[Call::GetSenderKey], 2);
  }
}

// A record stored while the read is in flight wins over the read, also over a read that failed.
TEST_F(SenderKeys, ARecordStoredDuringTheReadWinsOverIt) {
  for (const bool read_fails : {false, true}) {
    SCOPED_TRACE(read_fails ? "read fails" : "read succeeds");
    SignalCache local{100, testing::kPlainRows, testing::kPlainSenderKeys};
    FakeRows store;
    store.sender_keys[kGroup] = bytes_of("1");
    if (read_fails) store.failures[Call::GetSenderKey] = 1;
    store.pause(Call::GetSenderKey);
    std::optional<CacheResult<std::optional<SharedSenderKey>>> out;
    start(local.load_sender_key(store, kGroup), out);
    ASSERT_TRUE(store.reached(Call::GetSenderKey));
    run(local.store_sender_key(kGroup, sender_key_of(2)));
    store.resume(Call::GetSenderKey);
    rt.run_until_idle();
    ASSERT_TRUE(out.has_value() && out->has_value() && (*out)->has_value());
    EXPECT_EQ(label_of(****out), 2u);
    EXPECT_TRUE(local.lock_sender_keys()->dirty.contains(kGroup));
  }
}

TEST_F(SenderKeys, AReadRacingAResetIsReadAgain) {
  rows.sender_keys[kGroup] = bytes_of("1");
  rows.pause(Call::GetSenderKey);
  std::optional<CacheResult<std::optional<SharedSenderKey>>> out;
  start(cache.load_sender_key(rows, kGroup), out);
  run(cache.reset());
  rows.sender_keys[kGroup] = bytes_of("2");
  rows.resume(Call::GetSenderKey);
  rt.run_until_idle();
  ASSERT_TRUE(out.has_value() && out->has_value() && (*out)->has_value());
  EXPECT_EQ(label_of(****out), 2u);
  EXPECT_EQ(rows.calls[Call::GetSenderKey], 2);
}

// Deletions are sent before writes, each as one batch; written names leave the dirty and fresh sets.
TEST_F(SenderKeys, FlushDeletesThenWritesAndConfirms) {
  rows.sender_keys[kOther] = bytes_of("4");
  run(cache.store_sender_key(kGroup, sender_key_of(3), true));
  run(cache.delete_sender_key(kOther));
  EXPECT_TRUE(cache.fresh_sender_keys_flag()->load());
  ASSERT_TRUE(run(cache.flush(rows)).has_value());
  EXPECT_EQ(rows.order, (std::vector<Call>{Call::DeleteSenderKeys, Call::PutSenderKeys}));
  EXPECT_EQ(rows.sender_keys, (std::map<std::string, std::vector<std::uint8_t>>{{kGroup, bytes_of("3")}}));
  EXPECT_FALSE(cache.fresh_sender_keys_flag()->load());
  EXPECT_FALSE(dirty(kGroup));
  EXPECT_FALSE(dirty(kOther));
  EXPECT_EQ(load(kOther), 0u);  // the deletion stays cached as a known absence
  rows.order.clear();
  ASSERT_TRUE(run(cache.flush(rows)).has_value());
  EXPECT_TRUE(rows.order.empty());
}

// A change made while its batch is in flight is not taken for written: it goes with the next flush.
TEST_F(SenderKeys, AChangeDuringTheBatchStaysForTheNextFlush) {
  struct Case {
    const char* what;
    Call paused;
    bool first_is_delete;
  };
  const Case cases[] = {{"stored again during its delete", Call::DeleteSenderKeys, true},
                        {"replaced during its write", Call::PutSenderKeys, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SignalCache local{100, testing::kPlainRows, testing::kPlainSenderKeys};
    FakeRows store;
    store.sender_keys[kGroup] = bytes_of("1");
    if (c.first_is_delete) {
      run(local.delete_sender_key(kGroup));
    } else {
      run(local.store_sender_key(kGroup, sender_key_of(2), true));
    }
    store.pause(c.paused);
    std::optional<CacheResult<void>> flushed;
    start(local.flush(store), flushed);
    ASSERT_TRUE(store.reached(c.paused));
    run(local.store_sender_key(kGroup, sender_key_of(5), true));
    store.resume(c.paused);
    rt.run_until_idle();
    ASSERT_TRUE(flushed.has_value() && flushed->has_value());
    EXPECT_TRUE(local.lock_sender_keys()->dirty.contains(kGroup));
    EXPECT_TRUE(local.fresh_sender_keys_flag()->load());
    ASSERT_TRUE(run(local.flush(store)).has_value());
    EXPECT_EQ(store.sender_keys[kGroup], bytes_of("5"));
    EXPECT_FALSE(local.lock_sender_keys()->dirty.contains(kGroup));
    EXPECT_FALSE(local.fresh_sender_keys_flag()->load());
  }
}

// A failed store call loses nothing: what it covered is sent again by the next flush.
TEST_F(SenderKeys, AFailedBatchLosesNothing) {
  struct Case {
    const char* what;
    Call failing;
    bool deletion_applied;
  };
  const Case cases[] = {{"delete fails", Call::DeleteSenderKeys, false}, {"write fails", Call::PutSenderKeys, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SignalCache local{100, testing::kPlainRows, testing::kPlainSenderKeys};
    FakeRows store;
    store.sender_keys[kOther] = bytes_of("4");
    run(local.store_sender_key(kGroup, sender_key_of(3)));
    run(local.delete_sender_key(kOther));
    store.failures[c.failing] = 1;
    auto failed = run(local.flush(store));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, CacheError::Kind::Store);
    EXPECT_EQ(store.calls[Call::PutSenderKeys], c.deletion_applied ? 1 : 0);
    EXPECT_EQ(store.sender_keys.contains(kOther), !c.deletion_applied);
    EXPECT_EQ(local.lock_sender_keys()->dirty.contains(kOther), !c.deletion_applied);
    EXPECT_TRUE(local.lock_sender_keys()->dirty.contains(kGroup));
    ASSERT_TRUE(run(local.flush(store)).has_value());
    EXPECT_EQ(store.sender_keys, (std::map<std::string, std::vector<std::uint8_t>>{{kGroup, bytes_of("3")}}));
  }
}

// Sender keys are the last phase: a failing identity write keeps them unwritten.
TEST_F(SenderKeys, AnEarlierPhaseFailingKeepsSenderKeysUnwritten) {
  const ProtocolAddress alice("111@lid", 0);
  IdentityKey key;
  key.fill(1);
  ASSERT_TRUE(run(cache.save_identity(rows, alice, key)).has_value());
  run(cache.store_sender_key(kGroup, sender_key_of(3)));
  rows.failures[Call::PutIdentities] = 1;
  ASSERT_FALSE(run(cache.flush(rows)).has_value());
  EXPECT_EQ(rows.calls[Call::PutSenderKeys], 0);
  EXPECT_TRUE(dirty(kGroup));
  ASSERT_TRUE(run(cache.flush(rows)).has_value());
  EXPECT_EQ(rows.sender_keys[kGroup], bytes_of("3"));
}

TEST_F(SenderKeys, ResetDropsUnwrittenSenderKeysAndDrawsTheSessionsEpoch) {
  run(cache.store_sender_key(kGroup, sender_key_of(3), true));
  const InstanceId before = cache.lock_sender_keys()->epoch;
  run(cache.reset());
  EXPECT_FALSE(cache.fresh_sender_keys_flag()->load());
  {
    auto keys = cache.lock_sender_keys();
    EXPECT_EQ(keys->keys.size(), 0u);
    EXPECT_TRUE(keys->dirty.empty());
    EXPECT_NE(keys->epoch, before);
    EXPECT_EQ(keys->epoch, cache.lock_sessions()->epoch);
  }
  ASSERT_TRUE(run(cache.flush(rows)).has_value());
  EXPECT_TRUE(rows.order.empty());
  EXPECT_EQ(load(kGroup), 0u);  // the store never had it
}

// Above capacity plus slack, clean names go, known absences first; dirty names are never evicted.
TEST_F(SenderKeys, TrimEvictsCleanAbsencesBeforeRecords) {
  for (int i = 0; i < 107; ++i) run(cache.store_sender_key("r" + std::to_string(i), sender_key_of(i + 1)));
  ASSERT_TRUE(run(cache.flush(rows)).has_value());
  for (int i = 0; i < 10; ++i) EXPECT_EQ(load("a" + std::to_string(i)), 0u);
  {
    auto keys = cache.lock_sender_keys();
    EXPECT_EQ(keys->keys.size(), 100u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(keys->keys.find("a" + std::to_string(i)), nullptr);
  }
  SignalCache all_dirty{100, testing::kPlainRows, testing::kPlainSenderKeys};
  for (int i = 0; i < 130; ++i) run(all_dirty.store_sender_key("r" + std::to_string(i), sender_key_of(1)));
  EXPECT_EQ(all_dirty.lock_sender_keys()->keys.size(), 130u);
}

TEST_F(SenderKeys, NameLocksAreSharedAndIdleOnesSweptAtCapacity) {
  EXPECT_EQ(cache.sender_key_lock(kGroup), cache.sender_key_lock(kGroup));
  const auto held = cache.sender_key_lock(kGroup);
  for (int i = 0; i < 99; ++i) (void)cache.sender_key_lock("n" + std::to_string(i));
  EXPECT_EQ(cache.sender_key_lock_count(), 100u);
  (void)cache.sender_key_lock("new");
  EXPECT_EQ(cache.sender_key_lock_count(), 2u);
  EXPECT_EQ(cache.sender_key_lock(kGroup), held);
}

// A guard kept after its shared_ptr is gone still holds the name: the sweep must leave that lock in place.
TEST_F(SenderKeys, NameLockHeldOnlyThroughItsGuardSurvivesTheSweep) {
  std::optional<runtime::MutexGuard> guard = cache.sender_key_lock(kGroup)->try_lock();
  ASSERT_TRUE(guard.has_value());
  for (int i = 0; i < 99; ++i) (void)cache.sender_key_lock("n" + std::to_string(i));
  ASSERT_EQ(cache.sender_key_lock_count(), 100u);
  (void)cache.sender_key_lock("new");
  EXPECT_EQ(cache.sender_key_lock_count(), 2u);
  const auto again = cache.sender_key_lock(kGroup);
  EXPECT_TRUE(again->is_locked());
  EXPECT_FALSE(again->try_lock().has_value());
  guard->unlock();
  EXPECT_TRUE(again->try_lock().has_value());
}

// The deletion waits for whoever holds the name's lock (the send path's sender-key work).
TEST_F(SenderKeys, DeletionWaitsForTheNamesLock) {
  run(cache.store_sender_key(kGroup, sender_key_of(3)));
  ASSERT_TRUE(run(cache.flush(rows)).has_value());
  const auto named = cache.sender_key_lock(kGroup);
  std::optional<runtime::MutexGuard> held;
  rt.spawn_detached(
      [](std::shared_ptr<runtime::AsyncMutex> m, std::optional<runtime::MutexGuard>& h) -> runtime::Task<void> {
        h.emplace(co_await m->lock());
      }(named, held));
  rt.run_until_idle();
  ASSERT_TRUE(held.has_value());
  std::optional<bool> done;
  rt.spawn_detached([](SignalCache& c, std::string name, std::optional<bool>& d) -> runtime::Task<void> {
    co_await c.delete_sender_key(name);
    d = true;
  }(cache, kGroup, done));
  rt.run_until_idle();
  EXPECT_FALSE(done.has_value());
  EXPECT_FALSE(dirty(kGroup));
  held->unlock();
  rt.run_until_idle();
  EXPECT_TRUE(done.has_value());
  EXPECT_TRUE(dirty(kGroup));
  ASSERT_TRUE(run(cache.flush(rows)).has_value());
  EXPECT_FALSE(rows.sender_keys.contains(kGroup));
}

using SignalCacheRelease = SenderKeys;

// The teardown's release keeps what the store does not hold yet and what is lent out; the rest is read
// again on its next use.
TEST_F(SignalCacheRelease, DropsOnlyWhatTheStoreAlreadyHolds) {
  using testing::record_of;
  using testing::text_of;
  const ProtocolAddress clean("111@lid", 0);
  const ProtocolAddress changed("222@lid", 0);
  const ProtocolAddress lent("333@lid", 0);
  IdentityKey key;
  key.fill(4);
  run(cache.store_session(clean, record_of("clean")));
  run(cache.store_session(lent, record_of("lent")));
  ASSERT_TRUE(run(cache.save_identity(rows, clean, key)).has_value());
  run(cache.store_sender_key(kGroup, sender_key_of(1)));
  ASSERT_TRUE(run(cache.flush(rows)).has_value());
  auto out = run(cache.checkout_session_async(rows, lent));
  ASSERT_TRUE(out.has_value());
  run(cache.store_session(changed, record_of("changed")));
  ASSERT_TRUE(run(cache.save_identity(rows, changed, key)).has_value());
  run(cache.store_sender_key(kOther, sender_key_of(2)));

  run(cache.drop_clean_entries());
  {
    auto sessions = cache.lock_sessions();
    EXPECT_EQ(sessions->sessions.find(clean.full_text()), nullptr);
    EXPECT_NE(sessions->sessions.find(changed.full_text()), nullptr);
    EXPECT_NE(sessions->sessions.find(lent.full_text()), nullptr);
    EXPECT_FALSE(sessions->sessions.has_user("111"));
  }
  {
    auto identities = cache.lock_identities();
    EXPECT_EQ(identities->identities.find(clean.full_text()), nullptr);
    EXPECT_NE(identities->identities.find(changed.full_text()), nullptr);
  }
  {
    auto keys = cache.lock_sender_keys();
    EXPECT_EQ(keys->keys.find(kGroup), nullptr);
    EXPECT_NE(keys->keys.find(kOther), nullptr);
  }
  const int reads = rows.calls[Call::GetSession];
  auto again = run(cache.load_session_for_checkout(rows, clean));
  ASSERT_TRUE(again.has_value() && again->has_value());
  EXPECT_EQ(text_of(**again), "clean");
  EXPECT_EQ(rows.calls[Call::GetSession], reads + 1);
  EXPECT_EQ(load(kGroup), 1u);
  ASSERT_TRUE(run(cache.flush(rows)).has_value());
  EXPECT_EQ(rows.sessions[std::string(changed.full_text())], bytes_of("changed"));
  EXPECT_EQ(rows.sender_keys[kOther], bytes_of("2"));
}

}  // namespace
}  // namespace zadazi::store
