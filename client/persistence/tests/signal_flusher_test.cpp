#include "orvalis/persistence/signal_flusher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/log/testing.h"
#include "zadazi/runtime/test_runtime.h"

namespace orvalis::persistence {
namespace {

namespace zs = zadazi::store;
using zadazi::runtime::Task;

// Session writes counted and optionally refused; nothing else is used by a flush of sessions.
class CountingRows final : public zs::SignalRowStore {
 public:
  int puts = 0;
  bool fail = false;

  Task<zs::RowResult<std::optional<std::vector<std::uint8_t>>>> get_session(std::string_view) override {
    co_return std::nullopt;
  }
  Task<zs::RowResult<void>> put_sessions_batch(std::span<const zs::NamedRow>) override {
    ++puts;
    if (fail) co_return std::unexpected(zs::RowStoreError{"disk full"});
    co_return zs::RowResult<void>();
  }
  Task<zs::RowResult<void>> delete_sessions_batch(std::span<const zs::SharedText>) override {
    co_return zs::RowResult<void>();
  }
  Task<zs::RowResult<std::optional<std::array<std::uint8_t, 32>>>> load_identity(std::string_view) override {
    co_return std::nullopt;
  }
  Task<zs::RowResult<void>> put_identities_batch(std::span<const zs::NamedIdentity>) override {
    co_return zs::RowResult<void>();
  }
  Task<zs::RowResult<void>> identity_write(std::string_view, const std::array<std::uint8_t, 32>&) override {
    co_return zs::RowResult<void>();
  }
  Task<zs::RowResult<void>> delete_identity(std::string_view) override { co_return zs::RowResult<void>(); }
  Task<zs::RowResult<void>> delete_identities_batch(std::span<const zs::SharedText>) override {
    co_return zs::RowResult<void>();
  }
  Task<zs::RowResult<bool>> has_sessions_or_identities_for_user(std::string_view) override { co_return false; }
};

class FakeHost final : public SignalFlushHost {
 public:
  std::uint64_t generation = 1;
  bool is_closing = false;
  bool drain = false;
  bool drain_commits = true;
  bool fresh = false;
  int drain_ends = 0;

  std::uint64_t connection_generation() const override { return generation; }
  bool closing() const override { return is_closing; }
  bool inbound_drain_active() const override { return drain; }
  Task<bool> end_drain() override {
    ++drain_ends;
    co_return drain_commits;
  }
  bool has_fresh_changes() const override { return fresh; }
};

struct Fixture : ::testing::Test {
  zadazi::runtime::TestRuntime rt;
  std::shared_ptr<CountingRows> rows = std::make_shared<CountingRows>();
  std::shared_ptr<zs::SignalCache> cache = std::make_shared<zs::SignalCache>(100);
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  std::shared_ptr<SignalFlusher> flusher = SignalFlusher::create(
      [&] {
        auto c = std::make_shared<SignalContext>();
        c->cache = cache;
        c->rows = rows;
        return std::shared_ptr<const SignalContext>(c);
      }(),
      rt, host);

  // Leaves the cache with one unwritten record, so that the next flush writes.
  void change(int n) {
    const zadazi::keys::ProtocolAddress a(std::to_string(100 + n) + "@lid", 0);
    EXPECT_FALSE(cache->try_store_session(a, zs::SessionRecord{}).has_value());
  }
  template <typename T>
  T run(Task<T> task) {
    auto out = rt.run(std::move(task));
    EXPECT_TRUE(out.has_value());
    return std::move(*out);
  }
};

using SignalFlush = Fixture;

TEST_F(SignalFlush, RequestsInQuickSuccessionMakeOneTaskAndAtMostTwoFlushes) {
  change(0);
  flusher->request_signal_flush(1);
  flusher->request_signal_flush(1);
  flusher->request_signal_flush(1);
  EXPECT_EQ(flusher->flush_state(), (1u << 2) | 3u);  // scheduled, and requested again
  change(1);
  rt.advance(std::chrono::milliseconds(24));
  EXPECT_EQ(rows->puts, 0);
  rt.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(rows->puts, 1);
  EXPECT_EQ(flusher->flush_state(), (1u << 2) | 1u);  // the second request is the next flush
  change(2);
  rt.advance(std::chrono::milliseconds(25));
  EXPECT_EQ(rows->puts, 2);
  EXPECT_EQ(flusher->flush_state(), 1u << 2);  // idle
  rt.advance(std::chrono::seconds(1));
  EXPECT_EQ(rows->puts, 2);
  change(3);
  flusher->request_signal_flush(1);  // a new task
  rt.advance(std::chrono::milliseconds(25));
  EXPECT_EQ(rows->puts, 3);
}

TEST_F(SignalFlush, ATaskOfAnEarlierConnectionEndsWithoutFlushing) {
  change(0);
  flusher->request_signal_flush(1);
  host->generation = 2;
  flusher->request_signal_flush(1);  // stale request: ignored
  flusher->request_signal_flush(2);
  EXPECT_EQ(flusher->flush_state(), (2u << 2) | 1u);
  rt.advance(std::chrono::milliseconds(25));
  EXPECT_EQ(rows->puts, 1);  // only the new connection's task wrote
  EXPECT_EQ(flusher->flush_state(), 2u << 2);
}

TEST_F(SignalFlush, ARequestWhileClosingSchedulesNothing) {
  change(0);
  host->is_closing = true;
  flusher->request_signal_flush(1);
  EXPECT_EQ(flusher->flush_state(), 1u << 2);
  rt.advance(std::chrono::seconds(1));
  EXPECT_EQ(rows->puts, 0);
}

TEST_F(SignalFlush, AFailingFlushIsRetriedWithDoublingDelays) {
  platform::log::testing::CapturingLogger logger;
  platform::log::testing::ScopedLogger scope(&logger, platform::log::Level::Error);
  rows->fail = true;
  change(0);
  flusher->request_signal_flush(1);
  rt.advance(std::chrono::milliseconds(25));
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(rt.advance_to_next_timer());
  std::vector<std::string> delays;
  for (const auto& r : logger.take()) {
    EXPECT_EQ(r.target, kSignalFlushLogTarget);
    const auto start = r.message.find("retrying in ") + 12;
    delays.push_back(r.message.substr(start, r.message.find(':') - start));
    EXPECT_NE(r.message.find("Failed to flush signal cache: disk full"), std::string::npos) << r.message;
  }
  const std::vector<std::string> expected = {"50ms", "100ms", "200ms", "400ms", "800ms",
                                             "1.6s", "3.2s",  "5s",    "5s",    "5s"};
  EXPECT_EQ(delays, expected);
  rows->fail = false;
  ASSERT_TRUE(rt.advance_to_next_timer());
  EXPECT_EQ(flusher->flush_state(), 1u << 2);  // written at last: idle
  EXPECT_FALSE(rt.advance_to_next_timer());
}

TEST_F(SignalFlush, CommitFlushesFreshRecordsAtOnceAndOtherwiseCoalesces) {
  change(0);
  host->fresh = true;
  EXPECT_EQ(run(flusher->commit_signal_cache()), FlushResult<bool>(true));
  EXPECT_EQ(rows->puts, 1);
  host->fresh = false;
  change(1);
  EXPECT_EQ(run(flusher->commit_signal_cache()), FlushResult<bool>(false));
  EXPECT_EQ(rows->puts, 1);
  rt.advance(std::chrono::milliseconds(25));
  EXPECT_EQ(rows->puts, 2);
  // A raised reservation waiting for the store counts as fresh.
  zs::SessionRecord raised;
  raised.refresh_mark = true;
  ASSERT_FALSE(cache->try_store_session(zadazi::keys::ProtocolAddress("7@lid", 0), std::move(raised)).has_value());
  EXPECT_EQ(run(flusher->commit_signal_cache()), FlushResult<bool>(true));
  EXPECT_EQ(rows->puts, 3);
}

TEST_F(SignalFlush, DuringAnInboundDrainTheBatchCommits) {
  struct Case {
    const char* name;
    bool closing;
    bool commits;
    std::optional<SignalFlushError::Kind> error;
    std::string_view text;
  };
  const Case cases[] = {
      {"commits", false, true, std::nullopt, ""},
      {"commit fails", false, false, SignalFlushError::Kind::DrainCommitFailed,
       "inbound drain batch commit failed; Signal cache left unflushed so the server redelivers"},
      {"client closing", true, true, SignalFlushError::Kind::DrainShuttingDown,
       "client dropping while inbound drain is active; skipping Signal flush"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    change(0);
    host->drain = true;
    host->is_closing = c.closing;
    host->drain_commits = c.commits;
    auto out = run(flusher->flush_signal_cache_coalesced());
    EXPECT_EQ(rows->puts, 0);  // the batch, not the flush, writes the cache
    if (c.error) {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error().kind, *c.error);
      EXPECT_EQ(out.error().message, c.text);
    } else {
      EXPECT_TRUE(out.has_value());
    }
  }
  EXPECT_EQ(host->drain_ends, 2);
}

TEST_F(SignalFlush, CommitThenSendSendsOnlyAfterTheCommit) {
  int sends = 0;
  auto send = [&]() -> Task<std::expected<void, std::string>> {
    ++sends;
    co_return std::expected<void, std::string>();
  };
  host->fresh = true;
  rows->fail = true;
  change(0);
  auto failed = run(flusher->commit_then_send(send));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, SignalFlusher::CommitThenSendError::Kind::Commit);
  EXPECT_EQ(sends, 0);
  rows->fail = false;
  EXPECT_TRUE(run(flusher->commit_then_send(send)).has_value());
  EXPECT_EQ(sends, 1);
  EXPECT_EQ(rows->puts, 2);
  auto refused = run(flusher->commit_then_send(
      []() -> Task<std::expected<void, std::string>> { co_return std::unexpected(std::string("not connected")); }));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, SignalFlusher::CommitThenSendError::Kind::Send);
  EXPECT_EQ(refused.error().message, "not connected");
}

TEST_F(SignalFlush, ALoggedFlushNamesItsContext) {
  platform::log::testing::CapturingLogger logger;
  platform::log::testing::ScopedLogger scope(&logger, platform::log::Level::Error);
  rows->fail = true;
  change(0);
  EXPECT_TRUE(rt.run(flusher->flush_signal_cache_logged("identity change", "123@lid")));
  EXPECT_TRUE(rt.run(flusher->flush_signal_cache_logged("retry key bundle install")));
  const auto records = logger.take();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].target, kClientAdaptersLogTarget);
  EXPECT_EQ(records[0].message,
            "Failed to flush signal cache (identity change 123@lid): Failed to flush signal cache: disk full");
  EXPECT_EQ(records[1].message,
            "Failed to flush signal cache (retry key bundle install): Failed to flush signal cache: disk full");
}

}  // namespace
}  // namespace orvalis::persistence
