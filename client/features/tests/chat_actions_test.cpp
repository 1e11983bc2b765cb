#include "orvalis/features/chat_actions.h"

#include <gtest/gtest.h>

namespace orvalis::features {
namespace {

using zadazi::binary::Jid;
using zadazi::binary::JidServer;

struct IndexCase {
  std::string_view action;
  std::vector<std::string> args;
  std::string index;
  std::string_view collection;
  std::uint32_t version;
};

TEST(ChatActions, EachActionBuildsItsIndexInItsCollection) {
  const Jid group("120363000111", JidServer::Group);
  const Jid contact("15550100001", JidServer::Pn);
  const IndexCase cases[] = {
      {"Pin", {"111@s.whatsapp.net"}, R"(["pin_v1","111@s.whatsapp.net"])", "regular_low", 5},
      {"Archive", {"111@s.whatsapp.net"}, R"(["archive","111@s.whatsapp.net"])", "regular_low", 3},
      {"MarkChatAsRead", {"111@s.whatsapp.net"}, R"(["markChatAsRead","111@s.whatsapp.net"])", "regular_low", 3},
      {"LockChat", {"111@s.whatsapp.net"}, R"(["lock","111@s.whatsapp.net"])", "regular_low", 7},
      {"Mute", {"111@s.whatsapp.net"}, R"(["mute","111@s.whatsapp.net"])", "regular_high", 2},
      {"Star", message_key_args({group, "3EB0AA", false, contact}),
       R"(["star","120363000111@g.us","3EB0AA","0","15550100001@s.whatsapp.net"])", "regular_high", 2},
      {"Star", message_key_args({contact, "3EB0BB", true, std::nullopt}),
       R"(["star","15550100001@s.whatsapp.net","3EB0BB","1","0"])", "regular_high", 2},
      {"SettingPushName", {}, R"(["setting_pushName"])", "critical_block", 1},
      {"Contact", {"a\"b\\c"}, R"(["contact","a\"b\\c"])", "critical_unblock_low", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    const auto* action = find_sync_action(c.action);
    ASSERT_NE(action, nullptr);
    auto index = build_action_index(*action, c.args);
    ASSERT_TRUE(index) << index.error().message();
    EXPECT_EQ(*index, c.index);
    EXPECT_EQ(action_collection_name(*action), c.collection);
    EXPECT_EQ(action->version, c.version);
  }
}

TEST(ChatActions, AWrongArgumentCountIsRefused) {
  const auto* star = find_sync_action("Star");
  ASSERT_NE(star, nullptr);
  auto index = build_action_index(*star, {"111@s.whatsapp.net"});
  ASSERT_FALSE(index);
  EXPECT_EQ(index.error().message(), "index args for action 'star': expected 4, got 1");
  EXPECT_EQ(find_sync_action("Nothing"), nullptr);
  EXPECT_EQ(sync_actions().size(), 14u);
}

}  // namespace
}  // namespace orvalis::features
