// A stale group's metadata dropped from the group cache and from a real keyed store file.
#include <gtest/gtest.h>
#include <orvalis/persistence/group_metadata.h>

#include "on_disk.h"
#include "platform/log/testing.h"

namespace orvalis::persistence {
namespace {

using zadazi::binary::Jid;
using zadazi::binary::JidServer;
namespace zs = zadazi::store;

const Jid kGroup("120363000000000001", JidServer::Group);

class GroupMetadataOnDisk : public testing::OnDisk {
 protected:
  void SetUp() override {
    OnDisk::SetUp();
    store_ = open_store();
    manager_ = open_manager(store_);
    zs::PortableCacheSettings<zs::SharedGroupRoutingInfo> settings;
    settings.max_capacity = 16;
    cache_ = zs::make_group_cache(*rt_, settings, nullptr);
  }
  void TearDown() override {
    cache_.reset();
    manager_.reset();
    store_.reset();
    OnDisk::TearDown();
  }
  void fill(bool cached, bool stored) {
    if (cached) {
      auto info = std::make_shared<zs::GroupRoutingInfo>();
      info->participants.push_back(Jid("1555", JidServer::Pn));
      ASSERT_TRUE(rt_->block_on(cache_->insert(kGroup, std::move(info))));
    }
    if (stored) {
      ASSERT_TRUE(run(store_->put_group_metadata(kGroup.to_string(), store::Bytes::copy_from("{}"))));
    }
  }
  bool cached() { return *rt_->block_on(cache_->get(kGroup)) != nullptr; }
  bool stored() {
    auto row = run(store_->get_group_metadata(kGroup.to_string()));
    EXPECT_TRUE(row.has_value());
    return row && row->has_value();
  }
  void invalidate(std::optional<StalenessGuard> guard, std::uint64_t connection) {
    ASSERT_TRUE(rt_->block_on(invalidate_persisted_group_metadata(*cache_, store_.get(), kGroup, guard, connection)));
  }

  std::shared_ptr<sqlite_storage::SqliteStore> store_;
  std::shared_ptr<PersistenceManager> manager_;
  std::unique_ptr<zs::GroupCache> cache_;
};

TEST_F(GroupMetadataOnDisk, BothCopiesGoAndAnAbsentCacheEntryStillDeletesTheStoredOne) {
  struct Row {
    bool cached;
    const char* what;
  };
  for (const Row row : {Row{true, "cached and stored"}, Row{false, "stored only"}}) {
    fill(row.cached, true);
    invalidate(std::nullopt, 3);
    EXPECT_FALSE(cached()) << row.what;
    EXPECT_FALSE(stored()) << row.what;
  }
}

// The guard's caller gave up, or the client reconnected since the guard was made: nothing is touched.
TEST_F(GroupMetadataOnDisk, AStaleGuardLeavesBothCopies) {
  auto cancelled = std::make_shared<std::atomic<bool>>(true);
  auto live = std::make_shared<std::atomic<bool>>(false);
  struct Row {
    StalenessGuard guard;
    std::uint64_t connection;
    bool removed;
    const char* what;
  };
  const Row rows[] = {
      {{cancelled, 4}, 4, false, "cancelled"},
      {{live, 3}, 4, false, "earlier connection"},
      {{live, 4}, 4, true, "current connection"},
  };
  for (const auto& row : rows) {
    fill(true, true);
    invalidate(row.guard, row.connection);
    EXPECT_EQ(cached(), !row.removed) << row.what;
    EXPECT_EQ(stored(), !row.removed) << row.what;
  }
}

}  // namespace
}  // namespace orvalis::persistence
