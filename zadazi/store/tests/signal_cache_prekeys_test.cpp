#include <gtest/gtest.h>

#include "fake_rows.h"
#include "plain_records.h"
#include "run_task.h"
#include "zadazi/runtime/test_runtime.h"
#include "zadazi/store/signal_cache.h"

namespace zadazi::store {
namespace {

using testing::Call;
using testing::FakeRows;
using testing::record_of;

const ProtocolAddress kAlice("111:1@lid", 0);
const std::string kName(kAlice.full_text());

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

struct PreKeyFixture : ::testing::Test {
  runtime::TestRuntime rt;
  FakeRows rows;
  SignalCache cache{100, testing::kPlainRows};

  template <typename T>
  T run(runtime::Task<T> task) {
    return testing::run_to_end(rt, std::move(task));
  }
  // A checkout of a new session committed as having used pre-key `id`.
  void commit_with_prekey(std::uint32_t id) {
    auto out = run(cache.checkout_session_async(rows, kAlice));
    ASSERT_TRUE(out);
    EXPECT_TRUE(std::holds_alternative<Committed>(
        cache.commit_checkout(kAlice, record_of("s"), out->token, out->generation, false, kIndexByKey, id)));
  }
  void add_pending(std::uint32_t id) {
    auto data = cache.lock_sessions();
    data->pending_prekeys[id] = share_text(kName);
  }
  bool pending(std::uint32_t id) {
    auto data = cache.lock_sessions();
    return data->pending_prekeys.contains(id);
  }
};

TEST_F(PreKeyFixture, VerdictByTheStateOfTheSession) {
  struct Case {
    const char* name;
    void (*setup)(SessionSection& data, const SharedText& pending_name);
    PreKeyVerdict verdict;
  };
  const Case cases[] = {
      {"clean record",
       [](SessionSection& d, const SharedText& n) {
         d.sessions.insert(n, SessionPresent{std::make_shared<SessionRecord>(record_of("r"))});
       },
       PreKeyVerdict::Durable},
      {"unwritten record",
       [](SessionSection& d, const SharedText& n) {
         d.sessions.insert(n, SessionPresent{std::make_shared<SessionRecord>(record_of("r"))});
         d.dirty.insert(n);
       },
       PreKeyVerdict::NotYet},
      {"deletion not yet written",
       [](SessionSection& d, const SharedText& n) {
         d.sessions.insert(n, SessionAbsent{});
         d.deleted.insert(n);
       },
       PreKeyVerdict::NotYet},
      {"known absent", [](SessionSection& d, const SharedText& n) { d.sessions.insert(n, SessionAbsent{}); },
       PreKeyVerdict::ProbeStore},
      {"checked out",
       [](SessionSection& d, const SharedText& n) {
         d.sessions.insert(n, SessionCheckedOut{true, nullptr, 5});
       },
       PreKeyVerdict::NotYet},
      {"not cached", [](SessionSection&, const SharedText&) {}, PreKeyVerdict::ProbeStore},
      {"pending entry names another object",
       [](SessionSection& d, const SharedText&) { d.pending_prekeys[7] = share_text(kName); }, PreKeyVerdict::NotYet},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignalCache fresh(100, testing::kPlainRows);
    auto data = fresh.lock_sessions();
    const SharedText name = share_text(kName);
    data->pending_prekeys[7] = name;
    c.setup(*data, name);
    EXPECT_EQ(fresh.prekey_removal_verdict(*data, 7, name), c.verdict);
    EXPECT_EQ(fresh.prekey_removal_verdict(*data, 8, name), PreKeyVerdict::NotYet) << "no pending entry";
  }
}

TEST_F(PreKeyFixture, AUsedPreKeyLeavesTheStoreOnlyAfterItsSessionIsWritten) {
  commit_with_prekey(42);
  ASSERT_TRUE(run(cache.flush(rows)));
  EXPECT_EQ(rows.removed_prekeys, std::vector<std::uint32_t>{42});
  EXPECT_FALSE(pending(42));
  ASSERT_EQ(rows.sessions.count(kName), 1u);
  const auto put = std::find(rows.order.begin(), rows.order.end(), Call::PutSessions);
  const auto removed = std::find(rows.order.begin(), rows.order.end(), Call::RemovePreKeys);
  EXPECT_LT(put, removed);
  EXPECT_EQ(rows.calls[Call::GetSession], 1) << "only the checkout's load; a clean cached record needs no probe";
}

TEST_F(PreKeyFixture, ASessionThatIsNotCachedIsProbedInTheStore) {
  struct Case {
    const char* name;
    std::optional<std::string> row;
    bool removed;
  };
  const Case cases[] = {
      {"a readable row", "stored", true}, {"no row", std::nullopt, false}, {"an unreadable row", "", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRows store;
    SignalCache fresh(100, testing::kPlainRows);
    if (c.row) store.sessions[kName] = bytes_of(*c.row);
    {
      auto data = fresh.lock_sessions();
      data->pending_prekeys[9] = share_text(kName);
    }
    ASSERT_TRUE(run(fresh.flush(store)));
    EXPECT_EQ(store.calls[Call::GetSession], 1);
    EXPECT_EQ(store.removed_prekeys.empty(), !c.removed);
    auto data = fresh.lock_sessions();
    EXPECT_EQ(data->pending_prekeys.contains(9), !c.removed);
  }
}

TEST_F(PreKeyFixture, AFailedRemovalKeepsThePreKeyForTheNextFlush) {
  commit_with_prekey(42);
  rows.failures[Call::RemovePreKeys] = 1;
  EXPECT_FALSE(run(cache.flush(rows)));
  EXPECT_TRUE(pending(42));
  ASSERT_TRUE(run(cache.flush(rows)));
  EXPECT_EQ(rows.removed_prekeys, std::vector<std::uint32_t>{42});
  EXPECT_FALSE(pending(42));
}

TEST_F(PreKeyFixture, AStoreWithoutRemovalIsNeverAsked) {
  rows.offers_prekey_removal = false;
  commit_with_prekey(42);
  ASSERT_TRUE(run(cache.flush(rows)));
  EXPECT_EQ(rows.calls[Call::RemovePreKeys], 0);
  EXPECT_TRUE(pending(42));
}

TEST_F(PreKeyFixture, AnEntryReplacedDuringTheProbeStaysPending) {
  add_pending(9);
  rows.sessions[kName] = bytes_of("stored");
  rows.pause(Call::GetSession);
  std::optional<CacheResult<void>> done;
  rt.spawn_detached([](SignalCache& c, FakeRows& r, std::optional<CacheResult<void>>& out) -> runtime::Task<void> {
    out.emplace(co_await c.flush(r));
  }(cache, rows, done));
  rt.run_until_idle();
  ASSERT_TRUE(rows.reached(Call::GetSession));
  add_pending(9);  // a later session used the same id meanwhile
  rows.resume(Call::GetSession);
  rt.run_until_idle();
  ASSERT_TRUE(done && *done);
  EXPECT_EQ(rows.calls[Call::RemovePreKeys], 0);
  EXPECT_TRUE(pending(9));
}

}  // namespace
}  // namespace zadazi::store
