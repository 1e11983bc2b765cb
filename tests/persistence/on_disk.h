// A real keyed store file in a temporary folder, a two-thread runtime, and the device record over them.
#pragma once

#include <gtest/gtest.h>
#include <orvalis/persistence/persistence_manager.h>
#include <orvalis/sqlite_storage/sqlite_store.h>
#include <velmora_test/temp_dir.h>
#include <zadazi/runtime/asio_runtime.h>

#include <boost/asio/awaitable.hpp>

namespace orvalis::persistence::testing {

constexpr std::array<std::uint8_t, 32> kKey = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 9, 8, 7, 6, 5, 4,
                                               3, 2, 1, 0, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 1};

class OnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = zadazi::runtime::AsioRuntime::start();
    ASSERT_TRUE(started);
    rt_ = *started;
  }
  void TearDown() override { rt_->shutdown(); }

  std::shared_ptr<sqlite_storage::SqliteStore> open_store() {
    sqlite_storage::SqliteStoreConfig config;
    config.key.emplace(std::span<const std::uint8_t, 32>(kKey));
    auto opened =
        rt_->block_on(sqlite_storage::SqliteStore::open(rt_, (dir_ / "session.db").string(), std::move(config)));
    EXPECT_TRUE(opened && *opened);
    return opened && *opened ? **opened : nullptr;
  }
  std::shared_ptr<PersistenceManager> open_manager(const std::shared_ptr<sqlite_storage::SqliteStore>& store,
                                                   OpenOptions options = {}) {
    auto opened = rt_->block_on(PersistenceManager::open(store, *rt_, std::move(options)));
    EXPECT_TRUE(opened && *opened);
    return opened && *opened ? **opened : nullptr;
  }
  template <typename T>
  T run(zadazi::runtime::Task<T> task) {
    auto out = rt_->block_on(std::move(task));
    EXPECT_TRUE(out.has_value());
    return std::move(*out);
  }

  velmora_test::TempDir dir_;
  std::shared_ptr<zadazi::runtime::AsioRuntime> rt_;
};

}  // namespace orvalis::persistence::testing
