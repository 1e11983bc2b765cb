#include "velmora/content/group_settings.h"

#include <gtest/gtest.h>

namespace velmora::content {
namespace {

TEST(GroupSettingsRecord, ReadsWritesAndRefuses) {
  GroupSettings announce;
  announce.announce = true;
  EXPECT_EQ(
      serialize_group_settings(announce),
      R"({"announce":true,"members_add":false,"approval":false,"members_share_link":false,"admins":[],"super_admins":[]})");
  struct Case {
    std::string text;
    std::optional<GroupSettings> settings;
  };
  GroupSettings approval;
  approval.approval = true;
  GroupSettings full{true, true, false, true, {"1@s.whatsapp.net"}, {"2@s.whatsapp.net"}};
  const Case cases[] = {
      {"{}", GroupSettings{}},
      {R"({"approval":true})", approval},
      {"[true]", announce},
      {R"( {"announce":true,"x":{"y":[]}} )", announce},
      {serialize_group_settings(full), full},
      {R"({"admins":null})", std::nullopt},
      {R"({"announce":1})", std::nullopt},
      {"[false,false,false,false,[],[],1]", std::nullopt},
      {R"({"announce":true,"announce":false})", std::nullopt},
      {R"({} ,)", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = read_group_settings(c.text);
    ASSERT_EQ(r.has_value(), c.settings.has_value()) << c.text;
    if (r) {
      EXPECT_EQ(*r, *c.settings) << c.text;
    }
  }
  EXPECT_EQ(serialize_group_settings({false, false, false, false, {"\xff"}, {}}), "{}");
}

TEST(GroupSettingsRecord, ChatSoundsReadAsOneWholeValue) {
  EXPECT_EQ(read_chat_notification_sound(" \"none\" \n").value().kind, settings::NotificationSound::Kind::None);
  EXPECT_FALSE(read_chat_notification_sound("\"none\","));
}

}  // namespace
}  // namespace velmora::content
