// Sender-key device tracking and own sender-key retirement on a real keyed store file.
#include <gtest/gtest.h>
#include <orvalis/persistence/sender_key_tracking.h>
#include <orvalis/sqlite_storage/sql/connection.h>
#include <zadazi/libsignal/protocol/sender.h>

#include <atomic>
#include <thread>

#include "memory_stores.h"
#include "on_disk.h"

namespace orvalis::persistence {
namespace {

namespace zs = zadazi::store;
using zadazi::binary::Jid;
using zadazi::binary::JidServer;

class TrackingOnDisk : public testing::OnDisk {
 protected:
  void SetUp() override {
    OnDisk::SetUp();
    store_ = open_store();
    manager_ = open_manager(store_);
    ASSERT_TRUE(manager_);
    ASSERT_TRUE(rt_->block_on(manager_->process_device_command(cmd::SetPn{Jid("15550001", JidServer::Pn, 0, 3)})));
    ASSERT_TRUE(rt_->block_on(manager_->process_device_command(cmd::SetLid{Jid("9001", JidServer::Lid, 0, 3)})));
    cache_ = std::make_shared<zs::SenderKeyDeviceCache>(*rt_, zs::PortableCacheSettings<zs::SharedDeviceMap>{});
    tracking_ = std::make_unique<SenderKeyTracking>(manager_, store_, store_, cache_, locks_);
  }
  void TearDown() override {
    tracking_.reset();
    cache_.reset();
    manager_.reset();
    store_.reset();
    OnDisk::TearDown();
  }
  std::vector<std::pair<std::string, bool>> rows(const std::string& group) {
    auto got = run(store_->get_sender_key_devices(group));
    std::vector<std::pair<std::string, bool>> out;
    if (got)
      for (const auto& r : *got) out.emplace_back(*r.device, r.has_key);
    std::sort(out.begin(), out.end());
    return out;
  }
  // Loads the group's map into the cache from the store's rows.
  zs::SharedDeviceMap cached_map(const std::string& group) {
    auto read = [this, group]() -> zadazi::runtime::Task<zs::SenderKeyRowsResult> {
      auto got = co_await store_->get_sender_key_devices(group);
      if (!got) co_return std::unexpected(store::error_chain(got.error()));
      std::vector<zs::SenderKeyDeviceRow> out;
      for (const auto& r : *got) out.push_back({*r.device, r.has_key});
      co_return out;
    };
    auto map = rt_->block_on(cache_->get_or_load(group, read));
    return map ? *map : nullptr;
  }
  bool is_cached(const std::string& group) {
    auto got = rt_->block_on(cache_->get(group));
    return got && got->has_value();
  }

  const std::string group_ = "120363@g.us";
  std::shared_ptr<sqlite_storage::SqliteStore> store_;
  std::shared_ptr<PersistenceManager> manager_;
  std::shared_ptr<zs::SenderKeyDeviceCache> cache_;
  std::shared_ptr<zs::SignalCache> locks_ = std::make_shared<zs::SignalCache>(2000);
  std::unique_ptr<SenderKeyTracking> tracking_;
};

TEST_F(TrackingOnDisk, OwnDevicesAreSkippedAndMarksReachStoreThenMap) {
  const std::vector<Jid> own = {Jid("15550001", JidServer::Pn, 0, 1), Jid("9001", JidServer::Lid, 0, 2)};
  ASSERT_TRUE(run(tracking_->update_sender_key_devices(group_, own, true, true)));
  EXPECT_TRUE(rows(group_).empty());  // nothing written

  const std::vector<Jid> peers = {Jid("222", JidServer::Lid, 0, 0), Jid("222", JidServer::Lid, 0, 4),
                                  Jid("9001", JidServer::Lid, 0, 5)};
  ASSERT_NE(cached_map(group_), nullptr);
  ASSERT_TRUE(run(tracking_->update_sender_key_devices(group_, peers, true, true)));
  EXPECT_EQ(rows(group_), (std::vector<std::pair<std::string, bool>>{{"222:4@lid", true}, {"222@lid", true}}));
  EXPECT_FALSE(is_cached(group_));  // a device gained the key: the map is read again

  const auto map = cached_map(group_);
  ASSERT_TRUE(map && map->has_key("222", 4));
  const std::vector<Jid> retry = {Jid("222", JidServer::Lid, 0, 4)};
  ASSERT_TRUE(run(tracking_->update_sender_key_devices(group_, retry, false, true)));
  EXPECT_TRUE(is_cached(group_));  // kept; only the flag changed
  EXPECT_FALSE(map->has_key("222", 4));
  EXPECT_TRUE(map->has_key("222", 0));
  EXPECT_EQ(rows(group_), (std::vector<std::pair<std::string, bool>>{{"222:4@lid", false}, {"222@lid", true}}));
}

TEST_F(TrackingOnDisk, RetirementDeletesOwnSenderKeysAndResetsTheTracking) {
  const std::vector<std::string> own_names = {group_ + ":15550001:3@c.us.0", group_ + ":9001:3@lid.0"};
  const std::string other = group_ + ":222@lid.0";
  for (const auto& name : own_names) ASSERT_TRUE(run(store_->put_sender_key(name, store::Bytes::copy_from("key"))));
  ASSERT_TRUE(run(store_->put_sender_key(other, store::Bytes::copy_from("theirs"))));
  const std::vector<Jid> peers = {Jid("222", JidServer::Lid, 0, 0)};
  ASSERT_TRUE(run(tracking_->update_sender_key_devices(group_, peers, true, true)));
  ASSERT_NE(cached_map(group_), nullptr);

  // Work in progress on the phone-number identity's key holds its name: the retirement waits for it.
  auto busy = locks_->sender_key_lock(own_names[0]);
  auto guard = rt_->block_on(busy->lock());
  ASSERT_TRUE(guard.has_value());
  std::atomic<bool> finished{false};
  std::optional<std::expected<void, std::string>> retired;
  rt_->spawn_detached([](SenderKeyTracking& t, std::string group, std::optional<std::expected<void, std::string>>& out,
                         std::atomic<bool>& done) -> zadazi::runtime::Task<void> {
    out = co_await t.retire_own_sender_key(group);
    done.store(true);
  }(*tracking_, group_, retired, finished));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(finished.load());
  auto still = run(store_->get_sender_key(own_names[0]));
  ASSERT_TRUE(still && still->has_value());
  guard.reset();
  while (!finished.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(retired && retired->has_value()) << (retired ? retired->error() : "");
  for (const auto& name : own_names) {
    auto gone = run(store_->get_sender_key(name));
    ASSERT_TRUE(gone);
    EXPECT_FALSE(gone->has_value()) << name;
  }
  auto kept = run(store_->get_sender_key(other));
  ASSERT_TRUE(kept && kept->has_value());
  EXPECT_TRUE(rows(group_).empty());
  EXPECT_FALSE(is_cached(group_));
}

void exec_on(const std::string& path, const std::string& sql) {
  auto raw =
      sqlite_storage::sql::Connection::open(path, {.create = false, .key = sqlite_storage::sql::RawKey(testing::kKey)});
  ASSERT_TRUE(raw.has_value());
  ASSERT_TRUE(raw->execute_batch(sql).has_value()) << sql;
}

// Own sender keys held by the Signal cache leave the cache and the store together; a refused delete leaves
// the name a dirty absence in the cache, so that nothing sends with the retired key and the next flush
// deletes the row.
TEST_F(TrackingOnDisk, RetirementAlsoDropsOwnSenderKeysHeldByTheSignalCache) {
  auto signal_cache = std::make_shared<zs::SignalCache>(100);
  auto context = make_signal_context(manager_, signal_cache, store_);
  SignalAdapter adapter(context);
  SenderKeyTracking tracking(manager_, store_, store_, cache_, nullptr, context);
  const lc::SenderKeyName own(group_, "15550001:3@c.us.0");
  const lc::SenderKeyName own_lid(group_, "9001:3@lid.0");
  const lc::SenderKeyName theirs(group_, "222@lid.0");
  zadazi::libsignal::testing::SeededRandom rng(5);
  auto store_key = [&](const lc::SenderKeyName& name) {
    le::SenderKeyRecord record;
    record.states.push_back(*le::generate_sender_key_state(7, rng));
    ASSERT_TRUE(rt_->block_on(adapter.store_sender_key(name, std::move(record))).value().has_value());
  };
  for (const auto* name : {&own, &own_lid, &theirs}) store_key(*name);
  ASSERT_TRUE(run(signal_cache->flush(*context->rows)).has_value());
  auto present = [&](const lc::SenderKeyName& name) {
    return run(store_->get_sender_key(name.text())).value().has_value();
  };
  auto cached = [&](const lc::SenderKeyName& name) {
    auto loaded = rt_->block_on(adapter.load_sender_key(name));
    return loaded && loaded->has_value() && loaded->value().has_value();
  };
  ASSERT_TRUE(present(own) && cached(own));

  const std::string db = (dir_ / "session.db").string();
  exec_on(db, "CREATE TRIGGER refuse BEFORE DELETE ON sender_keys BEGIN SELECT RAISE(ABORT, 'refused by test'); END;");
  auto refused = run(tracking.retire_own_sender_key(group_));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("refused by test"), std::string::npos) << refused.error();
  EXPECT_TRUE(present(own));
  EXPECT_FALSE(cached(own));  // never sent with again
  EXPECT_TRUE(signal_cache->lock_sender_keys()->dirty.contains(own.text()));
  exec_on(db, "DROP TRIGGER refuse");

  ASSERT_TRUE(run(tracking.retire_own_sender_key(group_)).has_value());
  for (const auto* name : {&own, &own_lid}) {
    EXPECT_FALSE(present(*name)) << name->text();
    EXPECT_FALSE(cached(*name)) << name->text();
    EXPECT_FALSE(signal_cache->lock_sender_keys()->dirty.contains(name->text())) << name->text();
  }
  EXPECT_TRUE(present(theirs) && cached(theirs));
}

TEST(TrackingTexts, ResetFallbackFailuresNameBothStoreFailures) {
  EXPECT_EQ(
      tracker_read_fallback_failed_text("database operation 'x' exhausted retries after 6 attempts", "I/O error"),
      "sender-key tracker clear failed (database operation 'x' exhausted retries after 6 attempts); fallback read "
      "failed: I/O error");
  EXPECT_EQ(tracker_cold_mark_failed_text("I/O error", "database is locked"),
            "sender-key tracker clear failed (I/O error); cold-mark fallback failed: database is locked");
}

}  // namespace
}  // namespace orvalis::persistence
