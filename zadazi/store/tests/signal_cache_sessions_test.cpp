#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "held_lock.h"
#include "plain_records.h"
#include "platform/log/testing.h"
#include "zadazi/base/redaction.h"
#include "zadazi/store/signal_cache.h"

namespace zadazi::store {
namespace {

using testing::HeldLock;

using testing::record_of;

std::vector<std::uint8_t> row_of(std::string_view text) { return {text.begin(), text.end()}; }

const ProtocolAddress kAlice("111:1@lid", 0);
const ProtocolAddress kBob("222:2@lid", 0);

// Installs Present or Absent through the load step, as the asynchronous load would.
void load(SignalCache& cache, const ProtocolAddress& address, std::optional<std::string_view> row) {
  auto data = cache.lock_sessions();
  if (row) {
    const auto bytes = row_of(*row);
    cache.load_session_row(*data, address, std::span<const std::uint8_t>(bytes));
  } else {
    cache.load_session_row(*data, address, std::nullopt);
  }
}

template <typename T, typename V>
const T& as(const V& v) {
  EXPECT_TRUE(std::holds_alternative<T>(v));
  return std::get<T>(v);
}

TEST(SignalCacheSessions, HasSessionByEntryState) {
  SignalCache cache(100, testing::kPlainRows);
  const ProtocolAddress carol("333@lid", 0), dave("444@lid", 0);
  load(cache, kAlice, "rec");
  load(cache, kBob, std::nullopt);
  load(cache, carol, "rec");
  load(cache, dave, std::nullopt);
  (void)as<CheckoutRecord>(cache.checkout_session(carol));
  (void)as<CheckoutEmpty>(cache.checkout_session(dave));
  struct Case {
    const ProtocolAddress* address;
    std::optional<bool> answer;
  };
  const ProtocolAddress unknown("999@lid", 0);
  const Case cases[] = {{&kAlice, true}, {&kBob, false}, {&carol, true}, {&dave, false}, {&unknown, std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(cache.has_session(*c.address), c.answer) << c.address->full_text();
}

TEST(SignalCacheSessions, FastPathsNeverWaitForAHeldLock) {
  SignalCache cache(100, testing::kPlainRows);
  load(cache, kAlice, "rec");
  const auto checkout = as<CheckoutRecord>(cache.checkout_session(kAlice));
  {
    HeldLock held(cache.session_lock());
    EXPECT_EQ(cache.has_session(kAlice), std::nullopt);
    const auto back = cache.try_store_session(kBob, record_of("bob"));
    EXPECT_EQ(back, record_of("bob"));
    EXPECT_TRUE(std::holds_alternative<CheckoutBusy>(cache.checkout_session(kAlice)));
    const auto queued =
        cache.commit_checkout(kAlice, record_of("new"), checkout.token, checkout.generation, true, 0, 0);
    const auto& cell = as<CommitQueued>(queued).completion;
    EXPECT_FALSE(cell->load());
    EXPECT_TRUE(cache.commits_pending());
    cache.restore_checkout(kBob, 77, checkout.generation);  // queued as well, never waits
  }
  // The next holder applies the queue.
  EXPECT_EQ(cache.has_session(kAlice), true);
  EXPECT_FALSE(cache.commits_pending());
  auto data = cache.lock_sessions();
  const auto& present = as<SessionPresent>(data->sessions.find(kAlice.full_text())->value);
  EXPECT_EQ(*present.record, record_of("new"));
  EXPECT_EQ(data->sessions.find(kBob.full_text()), nullptr);  // the stored record was handed back
}

TEST(SignalCacheSessions, QueuedCommitCellTellsWhetherItApplied) {
  SignalCache cache(100, testing::kPlainRows);
  load(cache, kAlice, "rec");
  const auto checkout = as<CheckoutRecord>(cache.checkout_session(kAlice));
  CompletionCell applied;
  {
    HeldLock held(cache.session_lock());
    applied = as<CommitQueued>(cache.commit_checkout(kAlice, record_of("v2"), checkout.token, checkout.generation, true,
                                                     kIndexByKey, 42))
                  .completion;
  }
  {
    auto data = cache.lock_sessions();  // acquiring the lock applies the queue
    EXPECT_TRUE(applied->load());
    EXPECT_EQ(*data->pending_prekeys.at(42), kAlice.full_text());
    EXPECT_TRUE(data->dirty.contains(kAlice.full_text()));
  }

  // An entry replaced before the queued commit is applied drops the commit.
  load(cache, kBob, "rec");
  const auto bob = as<CheckoutRecord>(cache.checkout_session(kBob));
  EXPECT_EQ(cache.try_store_session(kBob, record_of("stored")), std::nullopt);
  CompletionCell dropped;
  {
    HeldLock held(cache.session_lock());
    dropped = as<CommitQueued>(cache.commit_checkout(kBob, record_of("late"), bob.token, bob.generation, true, 0, 0))
                  .completion;
  }
  EXPECT_EQ(cache.has_session(kBob), true);
  EXPECT_FALSE(dropped->load());
  auto data = cache.lock_sessions();
  EXPECT_EQ(*as<SessionPresent>(data->sessions.find(kBob.full_text())->value).record, record_of("stored"));
}

TEST(SignalCacheSessions, CheckoutCommitAndSecondCheckout) {
  SignalCache cache(100, testing::kPlainRows);
  EXPECT_TRUE(std::holds_alternative<CheckoutBusy>(cache.checkout_session(kAlice)));  // not cached
  load(cache, kAlice, "rec");
  const auto first = as<CheckoutRecord>(cache.checkout_session(kAlice));
  EXPECT_EQ(first.record, record_of("rec"));
  EXPECT_NE(first.token, 0u);
  EXPECT_EQ(as<CheckoutFailed>(cache.checkout_session(kAlice)).message, "session is already checked out");
  // A commit with a wrong token or had_record is stale and changes nothing.
  EXPECT_TRUE(std::holds_alternative<CommitStale>(
      cache.commit_checkout(kAlice, record_of("x"), first.token + 100, first.generation, true, 0, 0)));
  EXPECT_TRUE(std::holds_alternative<CommitStale>(
      cache.commit_checkout(kAlice, record_of("x"), first.token, first.generation, false, 0, 0)));
  EXPECT_TRUE(std::holds_alternative<Committed>(
      cache.commit_checkout(kAlice, record_of("v2"), first.token, first.generation, true, 0, 0)));
  // Committing twice: the entry is no longer checked out.
  EXPECT_TRUE(std::holds_alternative<CommitStale>(
      cache.commit_checkout(kAlice, record_of("v3"), first.token, first.generation, true, 0, 0)));
  EXPECT_EQ(as<CheckoutRecord>(cache.checkout_session(kAlice)).record, record_of("v2"));
}

TEST(SignalCacheSessions, RestoreOnlyReturnsEmptyCheckouts) {
  SignalCache cache(100, testing::kPlainRows);
  load(cache, kAlice, std::nullopt);
  load(cache, kBob, "rec");
  const auto empty = as<CheckoutEmpty>(cache.checkout_session(kAlice));
  const auto full = as<CheckoutRecord>(cache.checkout_session(kBob));
  cache.restore_checkout(kAlice, empty.token + 1, empty.generation);  // someone else's token: ignored
  EXPECT_EQ(as<CheckoutFailed>(cache.checkout_session(kAlice)).message, kAlreadyCheckedOut);
  cache.restore_checkout(kAlice, empty.token, empty.generation);
  cache.restore_checkout(kBob, full.token, full.generation);
  EXPECT_EQ(cache.has_session(kAlice), false);
  EXPECT_TRUE(std::holds_alternative<CheckoutEmpty>(cache.checkout_session(kAlice)));
  // The checkout with a record stays checked out.
  EXPECT_EQ(as<CheckoutFailed>(cache.checkout_session(kBob)).message, kAlreadyCheckedOut);
  EXPECT_EQ(cache.has_session(kBob), true);
}

TEST(SignalCacheSessions, ResetMakesCheckoutsStale) {
  SignalCache cache(100, testing::kPlainRows);
  load(cache, kAlice, "rec");
  const auto before = as<CheckoutRecord>(cache.checkout_session(kAlice));
  cache.reset_blocking();
  EXPECT_EQ(cache.generation(), 1u);
  EXPECT_TRUE(std::holds_alternative<CommitStale>(
      cache.commit_checkout(kAlice, record_of("v2"), before.token, before.generation, true, 0, 0)));

  // A commit queued before a reset never applies.
  load(cache, kAlice, "rec");
  const auto queued_checkout = as<CheckoutRecord>(cache.checkout_session(kAlice));
  EXPECT_EQ(queued_checkout.generation, 1u);
  CompletionCell cell;
  std::thread resetter;
  {
    HeldLock held(cache.session_lock());
    cell = as<CommitQueued>(cache.commit_checkout(kAlice, record_of("v3"), queued_checkout.token,
                                                  queued_checkout.generation, true, 0, 0))
               .completion;
    resetter = std::thread([&] { cache.reset_blocking(); });
    while (cache.generation() == 1) std::this_thread::yield();
    // The generation moved on before the reset got the lock: a new commit is stale at once.
    EXPECT_TRUE(std::holds_alternative<CommitStale>(
        cache.commit_checkout(kAlice, record_of("v4"), queued_checkout.token, queued_checkout.generation, true, 0, 0)));
  }
  resetter.join();
  EXPECT_FALSE(cell->load());
  EXPECT_EQ(cache.has_session(kAlice), std::nullopt);  // the maps were cleared
}

InstanceId g_seen_instance{};

std::expected<SessionRecord, std::string> recording_decoder(std::span<const std::uint8_t> row,
                                                            const InstanceId& instance) {
  g_seen_instance = instance;
  if (row.size() == 1 && row[0] == 'x') return std::unexpected(std::string("bad row"));
  return record_of(std::string_view(reinterpret_cast<const char*>(row.data()), row.size()));
}

TEST(SignalCacheSessions, DecoderSeesTheCacheInstance) {
  static constexpr SessionRowCodec kRecording{&recording_decoder, &testing::encode_plain};
  SignalCache cache(100, kRecording);
  SignalCache other(100, kRecording);
  load(cache, kAlice, "rec");
  const InstanceId instance = cache.lock_sessions()->epoch;
  EXPECT_EQ(g_seen_instance, instance);
  EXPECT_EQ(cache.lock_identities()->epoch, instance);
  EXPECT_NE(other.lock_sessions()->epoch, instance);  // drawn per cache
  load(cache, kBob, "x");
  EXPECT_EQ(cache.has_session(kBob), false);  // unreadable row: absent
}

TEST(SignalCacheSessions, AnAsyncHolderMakesFastPathsAnswerBusy) {
  SignalCache cache(100, testing::kPlainRows);
  load(cache, kAlice, "rec");
  auto guard = cache.session_lock().async_mutex().try_lock();  // as an awaiting acquirer holds it
  ASSERT_TRUE(guard.has_value());
  EXPECT_EQ(cache.has_session(kAlice), std::nullopt);
  EXPECT_TRUE(std::holds_alternative<CheckoutBusy>(cache.checkout_session(kAlice)));
  guard->unlock();
  EXPECT_EQ(cache.has_session(kAlice), true);
}

TEST(SignalCacheSessions, IdentityLockDoesNotBlockSessionPaths) {
  SignalCache cache(100, testing::kPlainRows);
  load(cache, kAlice, "rec");
  HeldLock held(cache.identity_lock());
  EXPECT_EQ(cache.has_session(kAlice), true);
  EXPECT_TRUE(std::holds_alternative<CheckoutRecord>(cache.checkout_session(kAlice)));
}

TEST(SignalCacheSessions, TokensSkipZeroOnWrap) {
  SignalCache cache(100, testing::kPlainRows);
  load(cache, kAlice, std::nullopt);
  load(cache, kBob, std::nullopt);
  {
    auto data = cache.lock_sessions();
    data->checkout_counter = ~std::uint64_t{0};
  }
  EXPECT_EQ(as<CheckoutEmpty>(cache.checkout_session(kAlice)).token, ~std::uint64_t{0});
  EXPECT_EQ(as<CheckoutEmpty>(cache.checkout_session(kBob)).token, 1u);
  // Attempts that find nothing still take a token.
  EXPECT_TRUE(std::holds_alternative<CheckoutBusy>(cache.checkout_session(ProtocolAddress("x@lid", 0))));
  EXPECT_EQ(cache.lock_sessions()->checkout_counter, 3u);
}

TEST(SignalCacheSessions, UrgentRecordsAreRetainedAtCheckout) {
  SignalCache cache(100, testing::kPlainRows);
  EXPECT_EQ(cache.try_store_session(kAlice, record_of("rec", true)), std::nullopt);
  EXPECT_TRUE(cache.fresh_sessions_flag()->load());
  const auto c = as<CheckoutRecord>(cache.checkout_session(kAlice));
  EXPECT_FALSE(c.record.refresh_mark);  // the mark was cleared on store
  auto data = cache.lock_sessions();
  const auto& out = as<SessionCheckedOut>(data->sessions.find(kAlice.full_text())->value);
  ASSERT_NE(out.retained, nullptr);
  EXPECT_EQ(text_of(*out.retained), text_of(c.record));
}

TEST(SignalCacheSessions, UnreadableRowsAreLoggedAndAbsent) {
  platform::log::testing::CapturingLogger logger;
  std::vector<std::string> logged;
  {
    platform::log::testing::ScopedLogger scope(&logger, platform::log::Level::Error);
    SignalCache cache(100, testing::kPlainRows);
    load(cache, kAlice, "");
    EXPECT_EQ(cache.has_session(kAlice), false);
    for (const auto& r : logger.take()) {
      EXPECT_EQ(r.target, "zadazi::store::signal_cache");
      EXPECT_EQ(r.level, platform::log::Level::Error);
      logged.push_back(r.message);
    }
  }
  ASSERT_EQ(logged.size(), 1u);
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(base::redaction_hash(kAlice.full_text())));
  EXPECT_EQ(logged[0], std::string("discarding unreadable session row for addr#") + hex +
                           ": empty session row \u2014 recovering with a fresh session");
  EXPECT_EQ(base::without_redaction_tags(logged[0]).find("111"), std::string::npos);  // the address never shows
}

TEST(SignalCacheSessions, InstallLoadedCheckout) {
  SignalCache cache(100, testing::kPlainRows);
  {
    auto data = cache.lock_sessions();
    const auto row = row_of("rec");
    const auto loaded = cache.check_out_loaded_row(*data, kAlice, std::span<const std::uint8_t>(row), 5, 0);
    EXPECT_EQ(loaded.record, record_of("rec"));
    EXPECT_EQ(loaded.token, 5u);
    const auto none = cache.check_out_loaded_row(*data, kBob, std::nullopt, 6, 0);
    EXPECT_FALSE(none.record.has_value());
  }
  EXPECT_EQ(cache.has_session(kAlice), true);
  EXPECT_EQ(cache.has_session(kBob), false);
  EXPECT_TRUE(std::holds_alternative<Committed>(cache.commit_checkout(kAlice, record_of("v2"), 5, 0, true, 0, 0)));
  cache.restore_checkout(kBob, 6, 0);
  EXPECT_TRUE(std::holds_alternative<CheckoutEmpty>(cache.checkout_session(kBob)));
}

TEST(SignalCacheSessions, TrimEvictsOnlyCleanEntries) {
  SignalCache cache(4, testing::kPlainRows);
  const ProtocolAddress held("held@lid", 0);
  load(cache, held, "rec");
  const auto c = as<CheckoutRecord>(cache.checkout_session(held));
  EXPECT_EQ(cache.try_store_session(kAlice, record_of("dirty")), std::nullopt);
  for (int i = 0; i < 30; ++i) load(cache, ProtocolAddress(std::to_string(i) + "@lid", 0), "rec");
  {
    auto data = cache.lock_sessions();
    EXPECT_LE(data->sessions.size(), trim_limit(4));
  }
  EXPECT_EQ(cache.has_session(kAlice), true);  // dirty: kept
  EXPECT_TRUE(std::holds_alternative<Committed>(
      cache.commit_checkout(held, record_of("v2"), c.token, c.generation, true, 0, 0)));  // checked out: kept
}

// Absent entries go before records; records go in map order; protected names never go.
TEST(EvictionCollector, AbsentEntriesFirst) {
  struct Case {
    std::size_t target;
    std::size_t absent_taken, records_taken;
  };
  for (const Case c : {Case{5, 5, 0}, Case{10, 10, 0}, Case{15, 10, 5}, Case{0, 0, 0}}) {
    AddressMap<bool> map;  // value: whether the entry is absent
    for (int i = 0; i < 30; ++i) map.insert(share_text("n" + std::to_string(i) + "@lid"), i % 3 == 0);
    map.insert(share_text("kept@lid"), true);
    const auto names = eviction_collector(
        map, c.target, [](std::string_view key, bool) { return key == "kept@lid"; },
        [](bool absent) { return absent; });
    ASSERT_EQ(names.size(), c.absent_taken + c.records_taken) << c.target;
    for (std::size_t i = 0; i < names.size(); ++i) {
      EXPECT_NE(*names[i], "kept@lid");
      EXPECT_EQ(map.find(*names[i])->value, i < c.absent_taken) << c.target << ": absent names form the prefix";
    }
  }
}

TEST(EvictionCollector, TrimStartsAboveTheSlackAndStopsAtCapacity) {
  struct Case {
    std::uint64_t capacity, limit;
  };
  for (const Case c : {Case{100, 116}, Case{800, 900}, Case{2000, 2250}}) {
    EXPECT_EQ(trim_limit(c.capacity), c.limit);
    AddressMap<bool> map;
    EvictionLog log;
    auto trim = [&](std::uint64_t protected_count) {
      trim_to_capacity(
          map, log, c.capacity, protected_count, [](std::string_view, bool) { return false; },
          [](bool absent) { return absent; });
    };
    for (std::uint64_t i = 0; i < c.limit; ++i) map.insert(share_text(std::to_string(i) + "@lid"), false);
    trim(0);
    EXPECT_EQ(map.size(), c.limit) << "at the limit: not trimmed";
    map.insert(share_text("one-more@lid"), false);
    trim(map.size());
    EXPECT_EQ(map.size(), c.limit + 1) << "everything protected: not trimmed";
    trim(0);
    EXPECT_EQ(map.size(), c.capacity);
  }
}

TEST(SignalCacheSessions, ConcurrentCallersAgree) {
  SignalCache cache(64, testing::kPlainRows);
  std::vector<ProtocolAddress> addresses;
  for (int i = 0; i < 8; ++i) addresses.emplace_back(std::to_string(i) + "@lid", 0);
  for (const auto& a : addresses) load(cache, a, "0");
  std::vector<std::thread> threads;
  std::atomic<int> committed{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        const auto& a = addresses[static_cast<std::size_t>((i + t) % 8)];
        const auto outcome = cache.checkout_session(a);
        if (const auto* r = std::get_if<CheckoutRecord>(&outcome)) {
          const auto commit =
              cache.commit_checkout(a, record_of(std::to_string(i)), r->token, r->generation, true, 0, 0);
          if (const auto* q = std::get_if<CommitQueued>(&commit)) {
            (void)cache.lock_sessions();
            if (q->completion->load()) committed.fetch_add(1);
          } else if (std::holds_alternative<Committed>(commit)) {
            committed.fetch_add(1);
          }
        }
        (void)cache.has_session(a);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_GT(committed.load(), 0);
  // Every checkout was committed or is still lent: nothing is left half-done.
  for (const auto& a : addresses) EXPECT_EQ(cache.has_session(a), true) << a.full_text();
}

}  // namespace
}  // namespace zadazi::store
