// A registry over a real keyed store file in a private folder, on the virtual-clock runtime; reopening the
// file gives a registry with empty caches, as after a restart.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "fake_signal_side.h"
#include "orvalis/devices/device_registry.h"
#include "orvalis/devices/device_sync.h"
#include "orvalis/devices/lid_pn.h"
#include "velmora_test/protocol_store_file.h"
#include "zadazi/runtime/test_runtime.h"

namespace zadazi::binary {
inline void PrintTo(const Jid& j, std::ostream* os) { *os << j.to_string(); }
}  // namespace zadazi::binary

namespace orvalis::devices::testing {

using zadazi::binary::Jid;
using zadazi::binary::JidServer;

inline Jid pn(std::string_view user, std::uint16_t device = 0) { return Jid(user, JidServer::Pn, 0, device); }
inline Jid lid(std::string_view user, std::uint16_t device = 0) { return Jid(user, JidServer::Lid, 0, device); }

inline store::DeviceListRecord record(std::string_view user, std::vector<store::DeviceInfo> devices,
                                      std::optional<std::uint32_t> raw_id = std::nullopt) {
  store::DeviceListRecord r;
  r.user = store::share_text(user);
  r.devices = std::move(devices);
  r.timestamp = 1700000000;
  r.raw_id = raw_id;
  return r;
}

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }

  // Drops every cache and opens the same file again.
  void reopen() {
    registry_.reset();
    mapping_.reset();
    store_.reset();
    store_ = file_.open(rt_, [this](auto task) { return rt_->run(std::move(task)); });
    ASSERT_NE(store_, nullptr);
    lid_pn_ = std::make_shared<LidPnCache>(*rt_, zadazi::store::LidPnCacheSettings{});
    topology_ = std::make_shared<DeviceTopology>(*rt_);
    registry_ = std::make_shared<DeviceRegistry>(store_, lid_pn_, topology_);
    mapping_ = std::make_shared<LidPnMapping>(store_, lid_pn_);
  }

  template <typename T>
  T run(zadazi::runtime::Task<T> task) {
    auto out = rt_->run(std::move(task));
    EXPECT_TRUE(out.has_value()) << "the task did not finish";
    return std::move(*out);
  }
  void run(zadazi::runtime::Task<void> task) { EXPECT_TRUE(rt_->run(std::move(task))); }

  void learn(std::string_view lid_user, std::string_view pn_user) {
    auto added = run(mapping_->add_lid_pn_mapping(lid_user, pn_user, LearningSource::Usync, 1700000000));
    ASSERT_TRUE(added.has_value()) << added.error().alternate();
  }
  void store(store::DeviceListRecord r) {
    auto stored = run(registry_->store_device_record(std::move(r)));
    ASSERT_TRUE(stored.has_value()) << stored.error().alternate();
  }
  std::optional<std::string> lid_for_pn(std::string pn_user) {
    return run(lid_pn_->get_lid_for_pn(std::move(pn_user)));
  }
  SharedRecord cached(std::string key) { return run(registry_->cached(std::move(key))); }
  std::optional<store::DeviceListRecord> stored_row(std::string_view key) {
    auto row = run(store_->get_device_list(key));
    EXPECT_TRUE(row.has_value());
    return row ? *row : std::nullopt;
  }

  velmora_test::ProtocolStoreFile file_;
  std::shared_ptr<zadazi::runtime::TestRuntime> rt_ = std::make_shared<zadazi::runtime::TestRuntime>();
  std::shared_ptr<store::Backend> store_;
  std::shared_ptr<LidPnCache> lid_pn_;
  std::shared_ptr<DeviceTopology> topology_;
  std::shared_ptr<DeviceRegistry> registry_;
  std::shared_ptr<LidPnMapping> mapping_;
  // The Signal side every device sync and notification of the test is given.
  FakeSignalSide side_;
};

}  // namespace orvalis::devices::testing
