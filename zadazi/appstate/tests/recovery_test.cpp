// The records of a collection sent back by the primary device.
#include "zadazi/appstate/recovery.h"

#include <gtest/gtest.h>

#include <functional>

#include "fixture.h"
#include "message_schema/sync_action.schema.h"

namespace zadazi::appstate {
namespace {

using testing::Collection;

RecoveryRecord record(const Collection& c, const std::string& index, std::uint8_t mac_fill, bool pinned = true) {
  RecoveryRecord r;
  r.key_id = c.key_id;
  r.value_mac = std::string(32, static_cast<char>(mac_fill));
  auto& payload = r.payload.emplace();
  payload.index = index;
  payload.value.emplace().pin_action.emplace().pinned = pinned;
  return r;
}

TEST(RecoveryRecords, LastOfEachIndexAndKeyIdIsKept) {
  Collection c;
  std::vector<RecoveryRecord> records = {record(c, R"(["pin_v1","1"])", 1), record(c, R"(["pin_v1","2"])", 2),
                                         record(c, R"(["pin_v1","1"])", 3, false)};
  auto decoded = decode_recovery_records(records, c.key_map(), "regular");
  ASSERT_TRUE(decoded) << decoded.error();
  ASSERT_EQ(decoded->mutations.size(), 2u);
  EXPECT_EQ(decoded->mutations[0].index[1], "2");
  EXPECT_EQ(decoded->mutations[1].value->pin_action->pinned, false);
  EXPECT_EQ(decoded->macs[1].value_mac[0], 3);
  const auto index_mac = compute_index_mac(c.keys.index_key, bytes_of(R"(["pin_v1","1"])"));
  EXPECT_EQ(decoded->macs[1].index_mac, std::string(index_mac.begin(), index_mac.end()));
}

struct BadRow {
  const char* name;
  std::function<void(RecoveryRecord&)> change;
  std::string message;
};

TEST(RecoveryRecords, FirstBadRecordFailsThemAll) {
  const BadRow rows[] = {
      {"no payload", [](auto& r) { r.payload.reset(); }, "recovery record 0 of regular carries no value"},
      {"no value, no key id",
       [](auto& r) {
         r.payload->value.reset();
         r.key_id.reset();
       },
       "recovery record 0 of regular carries no action value"},
      {"no key id", [](auto& r) { r.key_id.reset(); }, "recovery record 0 of regular carries no key id"},
      {"no MAC", [](auto& r) { r.value_mac.reset(); }, "recovery record 0 of regular carries no MAC"},
      {"31-byte MAC", [](auto& r) { r.value_mac->pop_back(); },
       "recovery record 0 of regular carries a 31-byte MAC, not 32"},
      {"no index", [](auto& r) { r.payload->index.reset(); }, "recovery record 0 of regular carries no index"},
      {"empty index", [](auto& r) { r.payload->index = " [] "; },
       "recovery record 0 of regular carries an empty index"},
  };
  for (const auto& row : rows) {
    Collection c;
    std::vector<RecoveryRecord> records = {record(c, R"(["pin_v1","1"])", 1), record(c, R"(["pin_v1","2"])", 2)};
    row.change(records[0]);
    auto decoded = decode_recovery_records(records, c.key_map(), "regular");
    ASSERT_FALSE(decoded) << row.name;
    EXPECT_EQ(decoded.error(), row.message) << row.name;
  }
  Collection c;
  std::vector<RecoveryRecord> trailing = {record(c, R"(["pin_v1","1"]x)", 1)};
  auto decoded = decode_recovery_records(trailing, c.key_map(), "regular");
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().rfind("recovery record 0 of regular has an unreadable index: ", 0), 0u);
}

// The primary's LT-hash is taken only when the records it carries add up to it.
TEST(RecoveryRecords, TheCarriedHashMustBeTheSumOfTheRecords) {
  Collection c;
  std::vector<RecoveryRecord> records = {record(c, R"(["pin_v1","1"])", 1), record(c, R"(["pin_v1","2"])", 2)};
  auto decoded = decode_recovery_records(records, c.key_map(), "regular");
  ASSERT_TRUE(decoded);
  LtHash sum{};
  lthash_apply(sum, std::vector<std::uint8_t>(32, 1), LtHashDirection::Add);
  lthash_apply(sum, std::vector<std::uint8_t>(32, 2), LtHashDirection::Add);
  EXPECT_TRUE(verify_recovery_hash(*decoded, sum, "regular"));
  auto wrong = sum;
  wrong[77] ^= 1;
  EXPECT_FALSE(verify_recovery_hash(*decoded, wrong, "regular"));
  EXPECT_FALSE(verify_recovery_hash(*decoded, ByteView(sum).first(127), "regular"));
  LtHash zero{};
  EXPECT_FALSE(verify_recovery_hash(*decoded, zero, "regular"));
}

}  // namespace
}  // namespace zadazi::appstate
