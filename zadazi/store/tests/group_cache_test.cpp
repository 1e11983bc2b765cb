#include "zadazi/store/group_cache.h"

#include <gtest/gtest.h>

#include "fake_cache_store.h"
#include "platform/log/testing.h"
#include "run_task.h"
#include "zadazi/base/redaction.h"
#include "zadazi/runtime/test_runtime.h"

namespace zadazi::store {
namespace {

using binary::Jid;
using binary::JidServer;
using group_routing::AddressingMode;
using Codec = RecordCodec<GroupRoutingInfo>;

constexpr std::string_view kPn1 = R"({"user":"111","server":"s.whatsapp.net","agent":0,"device":0,"integrator":0})";
constexpr std::string_view kLid1 = R"({"user":"901","server":"lid","agent":0,"device":0,"integrator":0})";

std::string record(std::string_view body) { return "{" + std::string(body) + "}"; }

TEST(GroupRoutingRecord, MinimalRecordReadsWithDefaultsAndIsWrittenWithAnEmptyTable) {
  const std::string text = record(R"("participants":[)" + std::string(kPn1) + R"(],"addressing_mode":"pn")");
  auto info = Codec::decode(text);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_FALSE(info->is_community_announce);
  EXPECT_TRUE(info->lid_to_pn_map.entries.empty());
  ASSERT_EQ(info->participants.size(), 1u);
  std::string out;
  Codec::encode(*info, out);
  EXPECT_EQ(out, record(R"("participants":[)" + std::string(kPn1) + R"(],"addressing_mode":"pn","lid_to_pn_map":{})"));
}

TEST(GroupRoutingRecord, TableKeysAreWrittenInAscendingByteOrder) {
  const std::string text =
      record(R"("lid_to_pn_map":{"b2":)" + std::string(kPn1) + R"(,"B1":)" + std::string(kPn1) + R"(,"a3":)" +
             std::string(kPn1) + R"(},"is_community_announce":true,"addressing_mode":"lid","participants":[)" +
             std::string(kLid1) + "]");
  auto info = Codec::decode(text);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_TRUE(info->is_community_announce);
  EXPECT_EQ(info->addressing_mode, AddressingMode::Lid);
  std::string out;
  Codec::encode(*info, out);
  const std::string pn(kPn1);
  EXPECT_EQ(out, record(R"("participants":[)" + std::string(kLid1) +
                        R"(],"addressing_mode":"lid","is_community_announce":true,"lid_to_pn_map":{"B1":)" + pn +
                        R"(,"a3":)" + pn + R"(,"b2":)" + pn + "}"));
  auto again = Codec::decode(out);
  ASSERT_TRUE(again);
  std::string twice;
  Codec::encode(*again, twice);
  EXPECT_EQ(twice, out);
}

TEST(GroupRoutingRecord, RefusalsFailTheWholeRecord) {
  const std::string pn(kPn1);
  const std::string parts = R"("participants":[)" + pn + "]";
  struct Case {
    std::string text;
    std::string_view error_part;
  };
  const Case cases[] = {
      {record(parts + R"(,"addressing_mode":"LID")"), "unknown AddressingMode: LID"},
      {record(R"("addressing_mode":"pn")"), "missing field `participants`"},
      {record(parts), "missing field `addressing_mode`"},
      // A repeated LID key is refused rather than one value kept silently.
      {record(parts + R"(,"addressing_mode":"lid","lid_to_pn_map":{"901":)" + pn + R"(,"901":)" + pn + "}"),
       "duplicate key \"901\""},
      {record(
           parts +
           R"(,"addressing_mode":"lid","lid_to_pn_map":{"901":{"user":"1","server":"nowhere","agent":0,"device":0,"integrator":0}})"),
       "unknown server (7 bytes)"},
      {R"([[]])", "invalid length 1, expected struct GroupRoutingInfoDe with 4 elements"},
      {R"("group")", "invalid type: string, expected struct GroupRoutingInfoDe"},
      {record(parts + R"(,"addressing_mode":"pn","is_community_announce":1)"), "expected a boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto info = Codec::decode(c.text);
    ASSERT_FALSE(info);
    EXPECT_NE(info.error().message().find(c.error_part), std::string::npos) << info.error().message();
  }
}

TEST(GroupRoutingRecord, ArrayFormNeedsParticipantsAndMode) {
  auto two = Codec::decode(R"([[],"lid"])");
  ASSERT_TRUE(two) << two.error().message();
  EXPECT_EQ(two->addressing_mode, AddressingMode::Lid);
  auto four = Codec::decode(R"([[],"pn",null,{"901":["111","s.whatsapp.net",0,0,0]}])");
  ASSERT_TRUE(four) << four.error().message();
  ASSERT_NE(four->pn_for_lid("901"), nullptr);
  EXPECT_EQ(*four->pn_for_lid("901"), Jid("111", JidServer::Pn));
}

GroupRoutingInfo lid_group() {
  GroupRoutingInfo info;
  info.addressing_mode = AddressingMode::Lid;
  info.replace_lid_pn_map({{base::SmallString("901"), Jid("111", JidServer::Pn, 0, 4)}});
  return info;
}

TEST(DeviceQueryJids, LidParticipantsWithATableEntryAreQueriedByPhoneNumber) {
  platform::log::testing::CapturingLogger logger;
  platform::log::testing::ScopedLogger scope(&logger, platform::log::Level::Debug);
  const auto info = lid_group();
  const std::vector<Jid> participants = {Jid("901", JidServer::Lid, 0, 3), Jid("902", JidServer::Lid, 0, 2),
                                         Jid("222", JidServer::Pn, 0, 5), Jid("901", JidServer::Lid)};
  const std::vector<Jid> expected = {Jid("111", JidServer::Pn), Jid("902", JidServer::Lid), Jid("222", JidServer::Pn),
                                     Jid("111", JidServer::Pn)};
  EXPECT_EQ(device_query_jids(participants, info), expected);
  const auto logged = logger.take();
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_NE(logged[0].message.find("Using phone number "), std::string::npos);
  EXPECT_EQ(base::without_redaction_tags(logged[0].message).find("111"), std::string::npos) << "the phone number is logged redacted";
  EXPECT_EQ(logged[0].target, "zadazi::send::group");
}

TEST(JidsContainUser, ComparesOnlyTheUserText) {
  EXPECT_FALSE(jids_contain_user({}, "111"));
  const std::vector<Jid> jids = {Jid("222", JidServer::Lid), Jid("111", JidServer::Lid, 0, 7)};
  EXPECT_TRUE(jids_contain_user(jids, "111"));
  EXPECT_FALSE(jids_contain_user(jids, "11"));
}

TEST(GroupCacheTest, StoreModeKeysByTheGroupAddressText) {
  runtime::TestRuntime rt;
  auto store = std::make_shared<testing::FakeCacheStore>();
  PortableCacheSettings<SharedGroupRoutingInfo> settings;
  settings.time_to_live = std::chrono::minutes(5);
  auto cache = make_group_cache(rt, settings, store);
  ASSERT_TRUE(cache->is_store());
  const Jid group("120363", JidServer::Group);
  testing::run_to_end(rt, cache->insert(group, std::make_shared<const GroupRoutingInfo>(lid_group())));
  const auto stored = store->value("group", "120363@g.us");
  ASSERT_TRUE(stored);
  EXPECT_EQ(store->last_ttl, std::chrono::minutes(5));
  auto back = testing::run_to_end(rt, cache->get(group));
  ASSERT_TRUE(back);
  ASSERT_NE(back->pn_for_lid("901"), nullptr);
  EXPECT_EQ(*back->pn_for_lid("901"), Jid("111", JidServer::Pn, 0, 4));
  testing::run_to_end(rt, cache->invalidate(group));
  EXPECT_FALSE(store->value("group", "120363@g.us"));

  auto memory = make_group_cache(rt, settings, nullptr);
  EXPECT_FALSE(memory->is_store());
  auto shared = std::make_shared<const GroupRoutingInfo>(lid_group());
  testing::run_to_end(rt, memory->insert(group, shared));
  EXPECT_EQ(testing::run_to_end(rt, memory->get(Jid("120363", JidServer::Group))), shared);
}

}  // namespace
}  // namespace zadazi::store
