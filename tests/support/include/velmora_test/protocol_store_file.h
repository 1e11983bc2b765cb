// A real protocol store on a keyed file in a private folder for tests above the store: opened (with the
// account's device row) as the client's contract, and opened again on the same file to act as a restart.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "orvalis/persistence/device_record.h"
#include "orvalis/sqlite_storage/sqlite_store.h"
#include "orvalis/sqlite_storage/testing/temp_dir.h"
#include "orvalis/sqlite_storage/testing/test_key.h"
#include "orvalis/store/backend.h"
#include "zadazi/runtime/runtime.h"

namespace velmora_test {

class ProtocolStoreFile {
 public:
  [[nodiscard]] std::string path() const { return dir_.file("session.db"); }

  // Opens the file (creating it and its device row the first time); none when that fails.
  template <typename Run>
  [[nodiscard]] std::shared_ptr<orvalis::store::Backend> open(const std::shared_ptr<zadazi::runtime::Runtime>& rt,
                                                              Run&& run) const {
    orvalis::sqlite_storage::SqliteStoreConfig config;
    config.key.emplace(std::span<const std::uint8_t, 32>(orvalis::sqlite_storage::testing::kTestKey));
    auto opened = run(orvalis::sqlite_storage::SqliteStore::open(rt, path(), std::move(config)));
    if (!opened || !*opened) return nullptr;
    std::shared_ptr<orvalis::store::Backend> store = **opened;
    auto exists = run(store->device_exists());
    if (!exists || !*exists || !**exists) {
      // Rotated now, as a row the client creates on the wall clock would be.
      const auto now_ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
              .count();
      auto created = run(store->create_new_device(orvalis::persistence::new_device(now_ms)));
      if (!created || !*created) return nullptr;
    }
    return store;
  }

 private:
  orvalis::sqlite_storage::testing::TempDir dir_;
};

}  // namespace velmora_test
