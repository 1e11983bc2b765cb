#include <gtest/gtest.h>

#include <cmath>

#include "archive_fixture.h"

namespace velmora::archive {
namespace {

using testing::ArchiveTest;
using testing::scalar;
using testing::text_message;

class ChatsTest : public ArchiveTest {
 protected:
  void SetUp() override { archive_.emplace(open()); }
  Archive& archive() { return *archive_; }
  ChatRow chat(std::string_view id) {
    auto c = archive().chat(id);
    EXPECT_TRUE(c && *c) << id;
    return c && *c ? **c : ChatRow{};
  }
  void raw(const std::string& sql) {
    auto done = archive().connection().execute_batch(sql);
    ASSERT_TRUE(done) << done.error().message();
  }
  std::optional<Archive> archive_;
};

TEST_F(ChatsTest, EnsureChatTakesTheKindFromTheKeyAndLeavesExistingRows) {
  const struct {
    const char* id;
    ChatKind::Value kind;
  } cases[] = {{"1@g.us", ChatKind::Group},
               {"2@newsletter", ChatKind::Broadcast},
               {"3@broadcast", ChatKind::Broadcast},
               {"broadcast", ChatKind::Broadcast},
               {"15550001@s.whatsapp.net", ChatKind::Direct},
               {"9@lid", ChatKind::Direct}};
  for (const auto& c : cases) {
    ASSERT_THAT(archive().ensure_chat(c.id, "first"), testing::IsOk());
    ASSERT_THAT(archive().ensure_chat(c.id, "second"), testing::IsOk());
    const auto row = chat(c.id);
    EXPECT_EQ(row.kind.value, c.kind) << c.id;
    EXPECT_EQ(row.name, "first") << c.id;
    EXPECT_FALSE(row.latest) << "a chat without messages has no latest message";
  }
}

TEST_F(ChatsTest, DatedSettingsApplyOnlyWhenNotOlder) {
  ASSERT_THAT(archive().ensure_chat("c", "C"), testing::IsOk());
  ASSERT_TRUE(archive().set_pinned("c", true, 6000));
  ASSERT_TRUE(archive().set_pinned("c", false, 5000));
  EXPECT_TRUE(chat("c").pinned);
  EXPECT_EQ(chat("c").pinned_at, 6000);
  ASSERT_TRUE(archive().set_pinned("c", false, 6000));
  EXPECT_FALSE(chat("c").pinned);
  EXPECT_EQ(chat("c").pinned_at, 0);

  ASSERT_TRUE(archive().set_archived("c", true, 100));
  ASSERT_TRUE(archive().unarchive_for_new_message("c", 100));
  EXPECT_TRUE(chat("c").archived) << "the same time is not strictly older";
  ASSERT_TRUE(archive().unarchive_for_new_message("c", 101));
  EXPECT_FALSE(chat("c").archived);

  // A history record's undated state loses against a dated change, but its name and activity apply.
  ChatRow record;
  record.id = "c";
  record.name = "Renamed";
  record.kind = ChatKind{ChatKind::Group};
  record.last_activity = 50;
  record.pinned = true;
  record.pinned_at = 1;
  record.unread = 7;
  ASSERT_THAT(archive().upsert_chat(record), testing::IsOk());
  const auto row = chat("c");
  EXPECT_EQ(row.name, "Renamed");
  EXPECT_FALSE(row.pinned);
  EXPECT_EQ(row.unread, 0u);
  EXPECT_EQ(row.kind.value, ChatKind::Direct) << "an existing row keeps its kind";
}

TEST_F(ChatsTest, VoiceSpeedSnapsToTheNearestStepAndTiesKeepTheSlower) {
  ASSERT_THAT(archive().ensure_chat("c", "C"), testing::IsOk());
  const struct {
    std::optional<double> in;
    std::optional<float> out;
  } cases[] = {{1.1, 1.0f}, {1.2, 1.25f},         {1.125, 1.0f},
               {3.0, 2.0f}, {std::nan(""), 1.0f}, {std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    ASSERT_THAT(archive().set_voice_speed("c", c.in), testing::IsOk());
    EXPECT_EQ(chat("c").voice_speed, c.out) << (c.in ? *c.in : -1);
  }
}

TEST_F(ChatsTest, GroupInformationKeepsTheNameWhenTheNewOneIsBlank) {
  ASSERT_THAT(archive().ensure_chat("g@g.us", "Placeholder"), testing::IsOk());
  const std::vector<std::string> members = {"a@s.whatsapp.net", "b@s.whatsapp.net"};
  ASSERT_THAT(archive().update_group_info("g@g.us", "   ", members, false), testing::IsOk());
  EXPECT_EQ(chat("g@g.us").name, "Placeholder");
  EXPECT_FALSE(chat("g@g.us").group_subject_known);
  EXPECT_EQ(chat("g@g.us").participants, members);
  ASSERT_THAT(archive().update_group_info("g@g.us", " Team ", members, true), testing::IsOk());
  EXPECT_EQ(chat("g@g.us").name, " Team ");
  EXPECT_TRUE(chat("g@g.us").group_subject_known);
  EXPECT_TRUE(chat("g@g.us").read_only);
  ASSERT_THAT(archive().set_group_description("g@g.us", " \t"), testing::IsOk());
  EXPECT_EQ(chat("g@g.us").group_description, std::optional<std::string>(""));
}

TEST_F(ChatsTest, EphemeralSettingsAndUnknownChats) {
  ASSERT_THAT(archive().ensure_chat("c", "C"), testing::IsOk());
  EXPECT_TRUE(*archive().set_ephemeral_expiration("c", 86400, 0));
  EXPECT_TRUE(*archive().set_ephemeral_expiration("c", 604800, 10));
  EXPECT_FALSE(*archive().set_ephemeral_expiration("c", 60, 0)) << "a timer from a message loses to a dated one";
  EXPECT_EQ(*archive().chat_ephemeral_expiration("c"), std::optional<std::uint32_t>(604800));
  EXPECT_EQ(*archive().chat_ephemeral_expiration("unknown"), std::nullopt);
  EXPECT_FALSE(*archive().history_start("unknown"));
  auto missing = archive().chat("unknown");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST_F(ChatsTest, ChatListReadsDamagedColumnsAsAbsentAndOrdersByActivity) {
  raw("INSERT INTO chats (id, name, kind, last_activity, participants, notification_sound, group_settings) VALUES "
      "('a', 'A', 'channel', 10, 'not json', '', '{'), ('b', 'B', 'group', 30, '[\"x\"]', '\"alert\"', NULL),"
      "('c', 'C', 'direct', 20, '[]', NULL, NULL);"
      "INSERT INTO favorites VALUES ('a', 'a', 5000000000);"
      "INSERT INTO messages (chat, id, sender, from_me, timestamp, content, status) VALUES "
      "('a', 'm1', 's', 0, 10, '{\"kind\":\"no such kind\"}', 9),"
      "('b', 'h', 's', 0, 30, '{\"kind\":\"text\",\"text\":\"history\"}', 0),"
      "('b', 'l', 's', 1, 30, '{\"kind\":\"text\",\"text\":\"local\"}', 2);"
      "UPDATE messages SET history_order = 7 WHERE id = 'h';");
  auto list = archive().chats();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].id, "b");
  EXPECT_EQ((*list)[1].id, "c");
  EXPECT_EQ((*list)[2].id, "a");
  const auto& a = (*list)[2];
  EXPECT_EQ(a.kind.value, ChatKind::Direct);
  EXPECT_TRUE(a.participants.empty());
  EXPECT_FALSE(a.notification_sound);
  EXPECT_FALSE(a.group_settings);
  EXPECT_TRUE(a.favorite);
  EXPECT_EQ(a.favorite_position, 4294967295u);
  ASSERT_TRUE(a.latest);
  EXPECT_EQ(a.latest->status, MessageStatus::None);
  EXPECT_NE(a.latest->preview.find("unreadable"), std::string::npos);
  const auto& b = (*list)[0];
  ASSERT_TRUE(b.latest);
  EXPECT_EQ(b.latest->preview, "local") << "a local message is later than a history one of the same second";
  EXPECT_TRUE(b.latest->from_me);
  EXPECT_EQ(b.participants, std::vector<std::string>{"x"});
  ASSERT_TRUE(b.notification_sound);
  EXPECT_FALSE((*list)[1].favorite);
  EXPECT_EQ((*list)[1].favorite_position, 0u);
}

TEST_F(ChatsTest, CallEntriesNearATime) {
  raw("INSERT INTO messages (chat, id, sender, from_me, timestamp, content) VALUES "
      "('c', 'velmora-call-1', 's', 0, 1000, '{\"kind\":\"call\"}'),"
      "('c', 'velmora-call-2', 's', 0, 1001, '{\"kind\":\"call\"}'),"
      "('c', 'other', 's', 0, 900, '{\"kind\":\"call\"}'),"
      "('c', 'text', 's', 0, 1000, '{\"kind\":\"text\",\"text\":\"x\"}')");
  EXPECT_TRUE(*archive().has_call_entry_near("c", false, "x", 1120));
  EXPECT_FALSE(*archive().has_call_entry_near("c", false, "x", 1122));
  EXPECT_FALSE(*archive().has_call_entry_near("c", true, "x", 1000));
  auto ids = archive().call_entry_ids_near("c", false, 1000);
  ASSERT_TRUE(ids);
  std::sort(ids->begin(), ids->end());
  EXPECT_EQ(*ids, (std::vector<std::string>{"velmora-call-1", "velmora-call-2"}));
}

}  // namespace
}  // namespace velmora::archive
