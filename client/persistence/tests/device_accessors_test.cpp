#include "orvalis/persistence/device_accessors.h"

#include <gtest/gtest.h>
#include <platform/log/testing.h>
#include <zadazi/runtime/test_runtime.h>

#include <algorithm>
#include <array>
#include <new>

#include "fake_device_store.h"
#include "orvalis/store/mobile_session.h"

namespace orvalis::persistence {
namespace {

using zadazi::binary::Jid;
using zadazi::binary::JidServer;

struct Accessors : ::testing::Test {
  zadazi::runtime::TestRuntime rt;
  std::shared_ptr<PersistenceManager> pm =
      PersistenceManager::create(std::make_shared<testing::FakeDeviceStore>(), DeviceRecord{}, rt);

  void set(DeviceCommand c) { ASSERT_TRUE(rt.run(pm->process_device_command(std::move(c)))); }
};

TEST_F(Accessors, BeforePairingNothingIsOwn) {
  EXPECT_FALSE(own_pn(*pm));
  EXPECT_FALSE(own_lid(*pm));
  EXPECT_FALSE(is_own_jid(*pm, Jid("491511234567", JidServer::Pn)));
  EXPECT_EQ(push_name(*pm), "");
}

TEST_F(Accessors, OwnAddressOnAnyDevice) {
  set(cmd::SetPn{Jid("491511234567", JidServer::Pn)});
  set(cmd::SetLid{Jid("100200300", JidServer::Lid)});
  struct Case {
    const char* name;
    Jid address;
    bool own;
  };
  const Case cases[] = {
      {"phone number, device 0", Jid("491511234567", JidServer::Pn, 0, 0), true},
      {"phone number, device 7", Jid("491511234567", JidServer::Pn, 0, 7), true},
      {"phone number, other agent", Jid("491511234567", JidServer::Pn, 3, 1), true},
      {"LID only", Jid("100200300", JidServer::Lid, 0, 2), true},
      {"other user", Jid("491511234568", JidServer::Pn), false},
      {"same user, other server", Jid("491511234567", JidServer::Lid), false},
      {"other integrator", Jid("491511234567", JidServer::Pn, 0, 0, 1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_own_jid(*pm, c.address), c.own);
  }
}

TEST_F(Accessors, AgentCountsOnServersThatCompareIt) {
  set(cmd::SetPn{Jid("bot1", JidServer::Bot, 1)});
  EXPECT_TRUE(is_own_jid(*pm, Jid("bot1", JidServer::Bot, 1, 4)));
  EXPECT_FALSE(is_own_jid(*pm, Jid("bot1", JidServer::Bot, 2)));
}

TEST_F(Accessors, RoleFollowsTheMobileBinding) {
  DeviceRecord keyed;
  keyed.row = new_device(1);  // a binding is checked against real keys
  pm = PersistenceManager::create(std::make_shared<testing::FakeDeviceStore>(), std::move(keyed), rt);
  EXPECT_EQ(sending_identity_role(*pm), SendingIdentityRole::Companion);
  set(cmd::SetMobileSession{store::MobileSessionBinding{}});  // made for other keys: refused
  EXPECT_EQ(sending_identity_role(*pm), SendingIdentityRole::Companion);
  const auto& row = pm->device_snapshot()->row;
  store::MobileSessionBinding own;
  own.identity_hash = store::identity_binding_hash(row.identity_key, row.noise_key);
  set(cmd::SetMobileSession{own});
  EXPECT_EQ(static_cast<int>(sending_identity_role(*pm)), 4);
}

TEST(SkippedOperation, NeverWarnsDuringShutdown) {
  platform::log::testing::CapturingLogger logger;
  platform::log::testing::ScopedLogger scope(&logger, platform::log::Level::Debug);
  log_skipped_operation(true, false, "prekey upload", "timed out");
  log_skipped_operation(false, true, "prekey upload", "client is not connected");
  log_skipped_operation(false, false, "prekey upload", "timed out");
  const auto records = logger.take();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].level, platform::log::Level::Debug);
  EXPECT_EQ(records[0].message, "Skipping prekey upload during shutdown: timed out");
  EXPECT_EQ(records[1].level, platform::log::Level::Debug);
  EXPECT_EQ(records[2].level, platform::log::Level::Warn);
  EXPECT_EQ(records[2].message, "Failed prekey upload: timed out");
}

// A released snapshot copy leaves none of the account's private keys in the memory it occupied, while the
// record it was copied from keeps them.
TEST_F(Accessors, AReleasedSnapshotCopyLeavesNoKeyBytesBehind) {
  const auto key = [](std::uint8_t seed) {
    std::array<std::uint8_t, 32> k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + 13 * i + 1);
    return k;
  };
  const auto holds = [](std::span<const std::uint8_t> storage, const std::array<std::uint8_t, 32>& k) {
    return std::search(storage.begin(), storage.end(), k.begin(), k.begin() + 16) != storage.end();
  };
  DeviceRecord original;
  original.row.noise_key.private_key = zadazi::crypto::Secret<32>(key(1));
  original.row.identity_key.private_key = zadazi::crypto::Secret<32>(key(2));
  original.row.signed_pre_key.private_key = zadazi::crypto::Secret<32>(key(3));
  original.row.adv_secret_key = zadazi::crypto::Secret<32>(key(4));

  alignas(DeviceRecord) std::array<std::uint8_t, sizeof(DeviceRecord)> storage{};
  auto* copy = new (storage.data()) DeviceRecord(original);
  for (std::uint8_t seed = 1; seed <= 4; ++seed) ASSERT_TRUE(holds(storage, key(seed))) << int(seed);
  copy->~DeviceRecord();
  for (std::uint8_t seed = 1; seed <= 4; ++seed) EXPECT_FALSE(holds(storage, key(seed))) << int(seed);
  EXPECT_TRUE(std::ranges::equal(original.row.identity_key.private_key.span(), key(2)));
}

}  // namespace
}  // namespace orvalis::persistence
