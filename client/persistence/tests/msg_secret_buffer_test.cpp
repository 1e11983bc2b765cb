#include "orvalis/persistence/msg_secret_buffer.h"

#include <gtest/gtest.h>
#include <platform/log/testing.h>
#include <zadazi/runtime/asio_runtime.h>
#include <zadazi/runtime/test_runtime.h>

#include <boost/asio/awaitable.hpp>
#include <map>
#include <tuple>

namespace orvalis::persistence {
namespace {

using namespace std::chrono_literals;
using zadazi::runtime::TestRuntime;

class FakeSecretStore final : public store::MsgSecretBackend {
 public:
  struct State {
    std::mutex mutex;
    std::map<std::tuple<std::string, std::string, std::string>, store::MsgSecretEntry> rows;
    int fail_next = 0;
    int calls = 0;
    bool paused = false;
    zadazi::runtime::Event gate;
  };
  std::shared_ptr<State> state = std::make_shared<State>();

  void open_gate() const {
    {
      std::lock_guard lock(state->mutex);
      state->paused = false;
    }
    state->gate.notify_all();
  }

  store::StoreTask<void> put_msg_secrets(std::span<const store::MsgSecretEntry> entries) const override {
    auto s = state;
    for (;;) {
      auto l = s->gate.listen();
      {
        std::lock_guard lock(s->mutex);
        if (!s->paused) break;
      }
      co_await l.wait();
    }
    std::lock_guard lock(s->mutex);
    ++s->calls;
    if (s->fail_next > 0) {
      --s->fail_next;
      co_return std::unexpected(store::StoreError::database(store::text_cause("database is locked")));
    }
    for (const auto& e : entries) s->rows[{*e.chat, *e.sender, *e.msg_id}] = e;
    co_return store::StoreResult<void>{};
  }
  store::StoreTask<std::optional<store::StoredMsgSecret>> get_msg_secret(std::string_view chat, std::string_view sender,
                                                                         std::string_view msg_id) const override {
    std::lock_guard lock(state->mutex);
    auto it = state->rows.find({std::string(chat), std::string(sender), std::string(msg_id)});
    if (it == state->rows.end()) co_return std::optional<store::StoredMsgSecret>();
    co_return store::StoredMsgSecret{it->second.secret, it->second.message_ts};
  }
  store::StoreTask<std::uint64_t> delete_expired_msg_secrets(std::int64_t) const override { co_return 0; }
};

store::MsgSecretEntry entry(std::string_view msg_id, std::uint8_t fill, std::int64_t expires_at = 0,
                            std::int64_t message_ts = 0) {
  store::MsgSecretEntry e;
  e.chat = store::share_text("chat@g.us");
  e.sender = store::share_text("123@s.whatsapp.net");
  e.msg_id = store::share_text(msg_id);
  std::array<std::uint8_t, 32> s{};
  s.fill(fill);
  e.secret = store::MessageSecret(s);
  e.expires_at = expires_at;
  e.message_ts = message_ts;
  return e;
}

struct BufferTest : ::testing::Test {
  TestRuntime rt;
  std::shared_ptr<FakeSecretStore> store = std::make_shared<FakeSecretStore>();
  std::shared_ptr<MsgSecretBuffer> buffer = MsgSecretBuffer::create(store, rt);

  std::size_t stored() {
    std::lock_guard lock(store->state->mutex);
    return store->state->rows.size();
  }
};

TEST_F(BufferTest, LookupsNeverReachTheStore) {
  EXPECT_FALSE(buffer->lookup("chat@g.us", "123@s.whatsapp.net", "never"));
  (void)buffer->insert(entry("m1", 7, 0, 0), kMsgSecretHighWaterMark);
  const auto hit = buffer->lookup("chat@g.us", "123@s.whatsapp.net", "m1");
  ASSERT_TRUE(hit);
  EXPECT_FALSE(hit->message_ts);  // 0 reads as unknown
  EXPECT_EQ(hit->secret[0], 7);
  const auto owned = buffer->lookup_owned("chat@g.us", "123@s.whatsapp.net", "m1");
  ASSERT_TRUE(owned);
  EXPECT_EQ(owned->second, 0);
  EXPECT_FALSE(buffer->lookup("chat@g.us", "123@s.whatsapp.net", "m2"));
  EXPECT_FALSE(buffer->lookup("chat@g.us", "123@s.whatsapp.ne", "m1"));  // exact bytes
  EXPECT_EQ(store->state->calls, 0);
}

TEST_F(BufferTest, MergeFollowsTheStoreUpsertRule) {
  struct Case {
    std::int64_t expiry_a, expiry_b, expected_expiry;
    std::int64_t ts_a, ts_b, expected_ts;
  };
  const Case cases[] = {
      {0, 500, 0, 10, 20, 20}, {500, 0, 0, 20, 10, 20}, {300, 500, 500, 10, 20, 20}, {500, 300, 500, 20, 10, 20}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    const std::string id = "k" + std::to_string(n++);
    EXPECT_TRUE(std::holds_alternative<InsertAccepted>(
        buffer->insert(entry(id, 1, c.expiry_a, c.ts_a), kMsgSecretHighWaterMark)));
    EXPECT_TRUE(std::holds_alternative<InsertAccepted>(
        buffer->insert(entry(id, 2, c.expiry_b, c.ts_b), kMsgSecretHighWaterMark)));
    (void)rt.run(buffer->flush());
    std::lock_guard lock(store->state->mutex);
    const auto& row = store->state->rows.at({"chat@g.us", "123@s.whatsapp.net", id});
    EXPECT_EQ(row.secret[0], 2);
    EXPECT_EQ(row.expires_at, c.expected_expiry);
    EXPECT_EQ(row.message_ts, c.expected_ts);
  }
}

TEST_F(BufferTest, InsertOutcomesAtTheLimit) {
  constexpr std::uint64_t kLimit = 4096;
  for (std::uint64_t i = 0; i + 1 < kLimit; ++i) {
    ASSERT_TRUE(std::holds_alternative<InsertAccepted>(buffer->insert(entry(std::to_string(i), 1), kLimit)));
  }
  EXPECT_TRUE(std::holds_alternative<InsertAcceptedNowFull>(buffer->insert(entry("last", 1), kLimit)));
  auto rejected = buffer->insert(entry("over", 9), kLimit);
  ASSERT_TRUE(std::holds_alternative<InsertRejected>(rejected));
  EXPECT_EQ(*std::get<InsertRejected>(rejected).entry.msg_id, "over");
  EXPECT_EQ(std::get<InsertRejected>(rejected).entry.secret[0], 9);
  EXPECT_TRUE(std::holds_alternative<InsertAccepted>(buffer->insert(entry("0", 3), kLimit)));
  EXPECT_EQ(buffer->size(), kLimit);
}

TEST_F(BufferTest, ManyWakeUpsSpawnOneFlusherAndCostOneFlush) {
  rt.run(buffer->buffer_all([] {
    std::vector<store::MsgSecretEntry> v;
    v.push_back(entry("a", 1));
    return v;
  }()));
  for (int i = 0; i < 50; ++i) buffer->schedule_flush();
  rt.run_until_idle();
  EXPECT_LE(buffer->flush_count(), 2u);
  EXPECT_EQ(stored(), 1u);
  EXPECT_EQ(buffer->size(), 0u);
}

// A failed write keeps the secrets: they stay readable from the buffer and reach the store on a later pass.
TEST_F(BufferTest, FailedWriteKeepsSecretsUntilAWriteSucceeds) {
  platform::log::testing::CapturingLogger logger;
  platform::log::testing::ScopedLogger scope(&logger, platform::log::Level::Warn);
  store->state->fail_next = 2;
  std::vector<store::MsgSecretEntry> batch;
  for (int i = 0; i < 10; ++i) batch.push_back(entry("m" + std::to_string(i), static_cast<std::uint8_t>(i)));
  rt.run(buffer->buffer_all(std::move(batch)));
  EXPECT_EQ(buffer->size(), 10u);
  EXPECT_TRUE(buffer->lookup("chat@g.us", "123@s.whatsapp.net", "m3"));
  EXPECT_EQ(stored(), 0u);
  const auto records = logger.take();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0].message, "failed to persist messageSecrets: database operation error");

  // The flusher retries by itself after its delay.
  for (int i = 0; i < 10 && stored() == 0; ++i) {
    rt.advance(1s);
    rt.run_until_idle();
  }
  EXPECT_EQ(stored(), 10u);
  EXPECT_EQ(buffer->size(), 0u);
  auto report = rt.run(buffer->flush());
  ASSERT_TRUE(report);
  EXPECT_EQ(report->failure_count, 2u);
  ASSERT_TRUE(report->first_failure);
  EXPECT_EQ(report->first_failure->kind(), store::StoreError::Kind::Database);
}

TEST_F(BufferTest, EntryReplacedDuringAWriteStaysForTheNextPass) {
  (void)buffer->insert(entry("m", 1, 0, 10), kMsgSecretHighWaterMark);
  store->state->paused = true;
  std::optional<MsgSecretFlushReport> first;
  rt.spawn_detached([](std::shared_ptr<MsgSecretBuffer> b, std::optional<MsgSecretFlushReport>& out) -> Task<void> {
    out = co_await b->flush();
  }(buffer, first));
  rt.run_until_idle();
  (void)buffer->insert(entry("m", 2, 0, 20), kMsgSecretHighWaterMark);
  store->open_gate();
  rt.run_until_idle();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->written, 0u);
  EXPECT_EQ(buffer->size(), 1u);
  EXPECT_EQ(buffer->lookup("chat@g.us", "123@s.whatsapp.net", "m")->secret[0], 2);
  (void)rt.run(buffer->flush());
  EXPECT_EQ(buffer->size(), 0u);
  std::lock_guard lock(store->state->mutex);
  EXPECT_EQ(store->state->rows.begin()->second.secret[0], 2);
}

TEST_F(BufferTest, WritersWaitForRoomAndAbandonedOnesForceTheirEntriesIn) {
  buffer = MsgSecretBuffer::create(store, rt, MsgSecretBuffer::Options{.high_water_mark = 4});
  store->state->paused = true;
  std::vector<store::MsgSecretEntry> batch;
  for (int i = 0; i < 6; ++i) batch.push_back(entry("w" + std::to_string(i), 1));
  auto handle = rt.spawn(buffer->buffer_all(std::move(batch)));
  rt.run_until_idle();
  EXPECT_FALSE(handle.finished());
  EXPECT_EQ(buffer->size(), 4u);  // the mark holds while the store is stuck

  platform::log::testing::CapturingLogger logger;
  platform::log::testing::ScopedLogger scope(&logger, platform::log::Level::Warn);
  handle.abort();
  rt.run_until_idle();
  EXPECT_EQ(buffer->size(), 6u);
  const auto records = logger.take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message,
            "message-secret queue dropped mid-backpressure; force-buffered 2 entries");
  store->open_gate();
  rt.run_until_idle();
  (void)rt.run(buffer->flush());
  EXPECT_EQ(stored(), 6u);
}

TEST_F(BufferTest, ClosedBufferFlushesBeforeBatchInsertReturns) {
  (void)rt.run(buffer->close());
  rt.run(buffer->buffer_all([] {
    std::vector<store::MsgSecretEntry> v;
    v.push_back(entry("late", 5));
    return v;
  }()));
  EXPECT_EQ(stored(), 1u);
  EXPECT_EQ(buffer->size(), 0u);
}

// Writers on both threads of the threaded runtime while the flusher drains: every secret ends in the store.
TEST(MsgSecretBufferThreads, ConcurrentWritersLoseNothing) {
  auto rt = zadazi::runtime::AsioRuntime::start();
  ASSERT_TRUE(rt);
  auto store = std::make_shared<FakeSecretStore>();
  auto buffer = MsgSecretBuffer::create(store, **rt, MsgSecretBuffer::Options{.high_water_mark = 64});
  auto writer = [](std::shared_ptr<MsgSecretBuffer> b, int base) -> Task<void> {
    for (int i = 0; i < 50; ++i) {
      std::vector<store::MsgSecretEntry> v;
      for (int j = 0; j < 10; ++j) v.push_back(entry(std::to_string(base + i * 10 + j), 1));
      co_await b->buffer_all(std::move(v));
    }
  };
  auto a = (*rt)->spawn(writer(buffer, 0));
  auto b = (*rt)->spawn(writer(buffer, 100000));
  while (!a.finished() || !b.finished()) std::this_thread::sleep_for(1ms);
  auto report = (*rt)->block_on(buffer->close());
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->ok);
  std::lock_guard lock(store->state->mutex);
  EXPECT_EQ(store->state->rows.size(), 1000u);
}

}  // namespace
}  // namespace orvalis::persistence
