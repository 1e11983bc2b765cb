// The LID-PN cache filled from a real keyed store file at start-up.
#include <gtest/gtest.h>
#include <orvalis/persistence/lid_pn_warmup.h>

#include <algorithm>

#include "on_disk.h"
#include "platform/log/testing.h"

namespace orvalis::persistence {
namespace {

namespace zs = zadazi::store;

class WarmupOnDisk : public testing::OnDisk {
 protected:
  void SetUp() override {
    OnDisk::SetUp();
    store_ = open_store();
    manager_ = open_manager(store_);  // the rows belong to the store's device
    cache_ = std::make_unique<zs::LidPnCache>(*rt_, zs::LidPnCacheSettings{});
  }
  void TearDown() override {
    cache_.reset();
    manager_.reset();
    store_.reset();
    OnDisk::TearDown();
  }
  void learn_live(std::string_view lid, std::string_view pn, std::int64_t created_at) {
    ASSERT_TRUE(rt_->block_on([](zs::LidPnCache& cache, zs::LidPnEntry entry) -> zadazi::runtime::Task<void> {
      auto guard = co_await cache.mapping_lock();
      co_await cache.put_mapping(std::move(entry), std::nullopt, guard);
    }(*cache_, zs::LidPnEntry::make(lid, pn, created_at, zs::LearningSource::Usync))));
  }
  std::optional<std::string> lid_for(std::string pn) { return *rt_->block_on(cache_->get_lid_for_pn(std::move(pn))); }
  std::optional<std::string> pn_for(std::string lid) { return *rt_->block_on(cache_->get_pn_for_lid(std::move(lid))); }
  std::vector<platform::log::testing::CapturedRecord> warm_up() {
    platform::log::testing::CapturingLogger logger;
    platform::log::testing::ScopedLogger scope(&logger, platform::log::Level::Debug);
    EXPECT_TRUE(rt_->block_on(warm_up_lid_pn_cache(*store_, *cache_, *rt_)));
    std::vector<platform::log::testing::CapturedRecord> mine;
    for (auto& r : logger.take())
      if (r.target == kLidPnLogTarget) mine.push_back(std::move(r));
    return mine;
  }

  std::shared_ptr<sqlite_storage::SqliteStore> store_;
  std::shared_ptr<PersistenceManager> manager_;
  std::unique_ptr<zs::LidPnCache> cache_;
};

TEST_F(WarmupOnDisk, AnEmptyTableSaysSoAndEndsTheCapture) {
  learn_live("900", "1555", 10);
  const auto logs = warm_up();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].message, "LID-PN cache warm-up: no entries found in storage");
  EXPECT_FALSE(cache_->take_capture().has_value());  // dropped
  EXPECT_EQ(lid_for("1555"), "900");
}

// Stored pairs are answered both ways afterwards; a pair learned live for a phone number, still current
// when the warm-up began, keeps its phone-number side against an older stored row.
TEST_F(WarmupOnDisk, StoredPairsFillTheCacheAndCurrentLiveOnesAreKept) {
  const std::vector<store::LidPnMapping> stored = {
      {"901", "1666", 5, "usync", 5},
      {"902", "1777", 5, "pairing", 5},
  };
  ASSERT_TRUE(run(store_->put_lid_mappings(stored)));
  learn_live("903", "1777", 20);  // newer than the stored pair for the same phone number
  const auto logs = warm_up();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_TRUE(logs[0].message.starts_with("LID-PN cache warmed up with 2 entries in ")) << logs[0].message;
  EXPECT_EQ(lid_for("1666"), "901");
  EXPECT_EQ(pn_for("901"), "1666");
  EXPECT_EQ(lid_for("1777"), "903");
}

// A stored pair that lost both sides to newer live mappings is linked by neither map; the warm-up keeps it
// by its phone number, and a later mapping of that number takes its place.
TEST_F(WarmupOnDisk, AStoredPairBothMapsLostStaysReachableByItsNumber) {
  const std::vector<store::LidPnMapping> stored = {{"911", "1888", 5, "usync", 5}};
  ASSERT_TRUE(run(store_->put_lid_mappings(stored)));
  learn_live("911", "1999", 20);  // the LID now names another number
  learn_live("912", "1888", 20);  // the number now names another LID
  (void)warm_up();
  EXPECT_EQ(lid_for("1888"), "912") << "the phone-number map answers first";
  EXPECT_EQ(pn_for("911"), "1999");
  EXPECT_EQ(*rt_->block_on(cache_->unlinked_lid_for_pn("1888")), "911");
  EXPECT_EQ(*rt_->block_on(cache_->unlinked_lid_for_pn("1999")), std::nullopt) << "a linked pair is not kept";

  learn_live("913", "1888", 30);
  EXPECT_EQ(*rt_->block_on(cache_->unlinked_lid_for_pn("1888")), std::nullopt);
  EXPECT_EQ(lid_for("1888"), "913");
}

// The rows are journalled once, after the pass: every row's two users under one sequence number.
TEST_F(WarmupOnDisk, TheLoadIsJournalledAsOneBatch) {
  const std::vector<store::LidPnMapping> stored = {
      {"921", "1222", 5, "usync", 5},
      {"922", "1333", 5, "usync", 5},
  };
  ASSERT_TRUE(run(store_->put_lid_mappings(stored)));
  learn_live("923", "1444", 20);
  const auto before = cache_->journal()->state().seq;
  (void)warm_up();
  const auto s = cache_->journal()->state();
  EXPECT_EQ(s.seq, before + 1);
  std::vector<std::uint64_t> recorded;
  for (const auto& c : s.entries)
    if (c.seq == s.seq) recorded.push_back(c.key & ~zs::kKeyedBit);
  std::vector<std::uint64_t> expected;
  for (const std::string_view user : {"921", "1222", "922", "1333"}) expected.push_back(zs::journal_key_hash(user));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(recorded, expected);
  const std::string_view live[] = {"923"};
  EXPECT_TRUE(cache_->journal()->is_current(before, live, false)) << "only the loaded users changed";
}

// A load larger than the journal's bound is dropped at once: its sequence number is the last dropped one,
// and a reader's position from before the warm-up is stale for every user.
TEST_F(WarmupOnDisk, TenThousandRowsDropTheirBatchAtOnce) {
  std::vector<store::LidPnMapping> stored;
  for (int i = 0; i < 10000; ++i) stored.push_back({"8" + std::to_string(i), "7" + std::to_string(i), 5, "usync", 5});
  ASSERT_TRUE(run(store_->put_lid_mappings(stored)));
  const auto before = cache_->journal()->state().seq;
  const auto logs = warm_up();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_TRUE(logs[0].message.starts_with("LID-PN cache warmed up with 10000 entries in ")) << logs[0].message;
  const auto s = cache_->journal()->state();
  EXPECT_EQ(s.seq, before + 1);
  EXPECT_EQ(s.floor, s.seq);
  EXPECT_LE(s.entries.size(), 1u);
  const std::string_view unrelated[] = {"nobody"};
  EXPECT_FALSE(cache_->journal()->is_current(before, unrelated, false));
  EXPECT_EQ(lid_for("79999"), "89999");
}

}  // namespace
}  // namespace orvalis::persistence
