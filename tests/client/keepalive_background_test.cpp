// The keepalive's background work: when each kind falls due, and the expiry of stored rows on a real store
// file.
#include <orvalis/client/keepalive_background.h>

#include <chrono>

#include "durability_fixture.h"

namespace orvalis::client {
namespace {

TEST(BackgroundTicks, EachKindFallsDueOnItsPeriod) {
  BackgroundTicks ticks;
  std::vector<std::uint32_t> cleanup, maintenance, key;
  for (std::uint32_t i = 1; i <= 2 * kKeyMaintenancePeriod; ++i) {
    const auto due = ticks.tick();
    if (due.cleanup) cleanup.push_back(i);
    if (due.maintenance) maintenance.push_back(i);
    if (due.key) key.push_back(i);
  }
  ASSERT_EQ(cleanup.size(), 2 * kKeyMaintenancePeriod / kCleanupPeriod);
  EXPECT_EQ(cleanup.front(), 12u);
  EXPECT_EQ(cleanup[1], 24u);
  EXPECT_EQ(maintenance,
            (std::vector<std::uint32_t>{163, 326, 489, 652, 815, 978, 1141, 1304, 1467, 1630, 1793, 1956}));
  EXPECT_EQ(key, (std::vector<std::uint32_t>{981, 1962}));
}

TEST(BackgroundWork, ExpiredBaseKeysGoAfterAnHourAndTheRestStays) {
  testing::VirtualClient r;
  const auto& store = *r.disk.store;
  const std::array<std::uint8_t, 32> key{1, 2, 3};
  ASSERT_TRUE(r.rt->run(store.save_base_key("15550001111.0:0", "m1", key)).value().has_value());
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto present = [&] { return r.rt->run(store.get_base_key("15550001111.0:0", "m1")).value().value().has_value(); };
  ASSERT_TRUE(r.rt->run(cleanup_expired_rows(store, now + 3000, 0, true)));
  EXPECT_TRUE(present());
  ASSERT_TRUE(r.rt->run(cleanup_expired_rows(store, now + 3700, 0, true)));
  EXPECT_FALSE(present());
  EXPECT_FALSE(r.logs.contains("cleanup error"));
  ASSERT_TRUE(r.rt->run(storage_maintenance(store)));
  EXPECT_FALSE(r.logs.contains("Storage maintenance error"));
}

}  // namespace
}  // namespace orvalis::client
