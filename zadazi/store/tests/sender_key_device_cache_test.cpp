#include "zadazi/store/sender_key_device_cache.h"

#include <gtest/gtest.h>

#include "platform/log/testing.h"
#include "run_task.h"
#include "zadazi/runtime/test_runtime.h"

namespace zadazi::store {
namespace {

using binary::Jid;
using binary::JidServer;

PortableCacheSettings<SharedDeviceMap> settings() {
  PortableCacheSettings<SharedDeviceMap> s;
  s.max_capacity = 100;
  return s;
}

auto rows_of(std::vector<SenderKeyDeviceRow> rows) {
  return [rows = std::move(rows)]() -> runtime::Task<SenderKeyRowsResult> { co_return rows; };
}

TEST(SenderKeyDeviceMap, BuiltFromRows) {
  platform::log::testing::CapturingLogger logger;
  platform::log::testing::ScopedLogger scope(&logger, platform::log::Level::Warn);
  const std::vector<SenderKeyDeviceRow> rows = {{"111@s.whatsapp.net", true},
                                                {"111:2@s.whatsapp.net", true},
                                                {"111:3@s.whatsapp.net", true},
                                                {"111:3@s.whatsapp.net", false},
                                                {"222:1@lid", true},
                                                {"not a jid@@", true}};
  const auto map = SenderKeyDeviceMap::from_rows(rows);
  struct Case {
    std::string_view user;
    std::uint16_t device;
    bool has_key;
  };
  const Case cases[] = {{"111", 0, true},  {"111", 2, true},  {"111", 3, false},  // false wins
                        {"111", 4, false}, {"222", 1, false},                     // no primary device listed
                        {"333", 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.user) + ":" + std::to_string(c.device));
    EXPECT_EQ(map->has_key(c.user, c.device), c.has_key);
  }
  const auto logged = logger.take();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].message.find("Skipping malformed device JID '?#"), std::string::npos);
  EXPECT_EQ(logged[0].message.find("not a jid"), std::string::npos);  // the text itself stays out of the log
}

TEST(SenderKeyDeviceCache, MarkingClearsFlagsInPlaceAndCountsOnce) {
  runtime::TestRuntime rt;
  SenderKeyDeviceCache cache(rt, settings());
  const std::string group = "120363@g.us";
  auto map = testing::run_to_end(
      rt, cache.get_or_load(
              group,
              rows_of({{"111@s.whatsapp.net", true}, {"111:2@s.whatsapp.net", false}, {"999@s.whatsapp.net", true}})));
  struct Case {
    std::vector<Jid> devices;
    std::uint64_t count_after;
  };
  const Case cases[] = {
      {{Jid("555", JidServer::Pn, 0, 1)}, 0},                                   // not listed: nothing
      {{Jid("111", JidServer::Pn, 0, 2), Jid("111", JidServer::Pn, 0, 0)}, 1},  // one true, one false
      {{Jid("999", JidServer::Pn)}, 1},                                         // own user: skipped
  };
  for (const auto& c : cases) {
    testing::run_to_end(rt, cache.mark_without_key(group, c.devices, std::string_view("999"), std::nullopt));
    EXPECT_EQ(map->change_count(), c.count_after);
  }
  EXPECT_FALSE(map->has_key("111", 0));
  EXPECT_TRUE(map->has_key("999", 0));
}

TEST(SenderKeyDeviceCache, InvalidatingADeviceDropsEveryGroupListingIt) {
  runtime::TestRuntime rt;
  SenderKeyDeviceCache cache(rt, settings());
  (void)testing::run_to_end(rt, cache.get_or_load("a@g.us", rows_of({{"111:2@lid", false}})));
  (void)testing::run_to_end(rt, cache.get_or_load("b@g.us", rows_of({{"111:2@lid", true}, {"222@lid", true}})));
  (void)testing::run_to_end(rt, cache.get_or_load("c@g.us", rows_of({{"111:3@lid", true}})));
  testing::run_to_end(rt, cache.invalidate_device("111", 2));
  EXPECT_FALSE(testing::run_to_end(rt, cache.get("a@g.us")).has_value());
  EXPECT_FALSE(testing::run_to_end(rt, cache.get("b@g.us")).has_value());
  EXPECT_TRUE(testing::run_to_end(rt, cache.get("c@g.us")).has_value());
}

TEST(SenderKeyDeviceCache, AFailedReadCachesTheEmptyMap) {
  platform::log::testing::CapturingLogger logger;
  platform::log::testing::ScopedLogger scope(&logger, platform::log::Level::Warn);
  runtime::TestRuntime rt;
  SenderKeyDeviceCache cache(rt, settings());
  int reads = 0;
  auto failing = [&reads]() -> runtime::Task<SenderKeyRowsResult> {
    ++reads;
    co_return std::unexpected(std::string("database is locked"));
  };
  auto map = testing::run_to_end(rt, cache.get_or_load("g@g.us", failing));
  EXPECT_FALSE(map->has_key("111", 0));
  (void)testing::run_to_end(rt, cache.get_or_load("g@g.us", failing));
  EXPECT_EQ(reads, 1);
  const auto logged = logger.take();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].message, "Failed to read sender key devices for g@g.us: database is locked");
}

}  // namespace
}  // namespace zadazi::store
