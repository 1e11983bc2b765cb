#include <gtest/gtest.h>

#include "archive_fixture.h"

namespace velmora::archive {
namespace {

using testing::ArchiveTest;
using testing::column_texts;
using testing::scalar;
using testing::text_message;

using testing::kChat;

StoredMessage stored(Archive& archive, std::string_view id) {
  auto m = archive.message(kChat, id);
  EXPECT_TRUE(m && *m) << id;
  return m && *m ? **m : StoredMessage{};
}

class FilingTest : public ArchiveTest {
 protected:
  void SetUp() override {
    archive_.emplace(open());
    ASSERT_THAT(archive_->ensure_chat(kChat, "Ann"), testing::IsOk());
  }
  Archive& archive() { return *archive_; }
  std::optional<Archive> archive_;
};

struct StatusCase {
  MessageStatus stored;
  MessageStatus refiled;
  MessageStatus want;
};

TEST_F(FilingTest, RefilingRaisesTheStatusExceptThatFailedAlwaysWinsAndStays) {
  const StatusCase cases[] = {
      {MessageStatus::Delivered, MessageStatus::Pending, MessageStatus::Delivered},
      {MessageStatus::Delivered, MessageStatus::Failed, MessageStatus::Failed},
      {MessageStatus::Failed, MessageStatus::Sent, MessageStatus::Failed},
      {MessageStatus::Sent, MessageStatus::Read, MessageStatus::Read},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "s" + std::to_string(n++);
    auto m = text_message(kChat, id, 10, "hi", true);
    m.status = c.stored;
    ASSERT_THAT(archive().store_message(m), testing::IsOk());
    m.status = c.refiled;
    ASSERT_THAT(archive().store_message(m), testing::IsOk());
    EXPECT_EQ(stored(archive(), id).status, c.want) << id;
  }
  // A status change other than failed leaves a failed message failed.
  for (const auto s : {MessageStatus::Sent, MessageStatus::Delivered, MessageStatus::Read, MessageStatus::Played}) {
    auto changed = archive().set_message_status(kChat, "s1", s, 50);
    ASSERT_TRUE(changed);
    EXPECT_FALSE(*changed);
  }
  EXPECT_EQ(stored(archive(), "s1").status, MessageStatus::Failed);
}

TEST_F(FilingTest, RefilingKeepsWhatTheNewFilingLacksAndReplacesTheRest) {
  auto m = text_message(kChat, "m", 10, "first");
  m.sender_name = "Ann";
  m.quoted = content::Quoted{std::nullopt, "q", "x@s.whatsapp.net", std::nullopt, "quoted text", false, {}};
  m.reactions = {{"x@s.whatsapp.net", false, "👍"}};
  m.thumbnail = std::vector<std::uint8_t>{1, 2, 3};
  m.history_order = 4;
  m.mentions = {{"y@s.whatsapp.net", "y"}};
  m.forwarded = true;
  m.edited = true;
  m.delivered_at = 11;
  const std::uint8_t raw[] = {9, 9};
  ASSERT_THAT(archive().store_message(m, raw), testing::IsOk());

  auto again = text_message(kChat, "m", 99, "second");
  again.delivered_at = 77;
  ASSERT_THAT(archive().store_message(again), testing::IsOk());
  const auto got = stored(archive(), "m");
  EXPECT_EQ(std::get<content::kind::Text>(got.content).text, "second");
  EXPECT_EQ(got.sender_name, m.sender_name);
  EXPECT_EQ(got.quoted, m.quoted);
  EXPECT_EQ(got.reactions, m.reactions) << "an empty list keeps the stored reactions";
  EXPECT_EQ(got.thumbnail, m.thumbnail);
  EXPECT_EQ(got.history_order, m.history_order);
  EXPECT_EQ(got.timestamp, 10) << "the time is never changed by a refiling";
  EXPECT_EQ(got.delivered_at, 11) << "the first delivery time stays";
  EXPECT_TRUE(got.mentions.empty());
  EXPECT_FALSE(got.forwarded);
  EXPECT_FALSE(got.edited);
  auto stored_raw = archive().raw_message(kChat, "m");
  ASSERT_TRUE(stored_raw && *stored_raw);
  EXPECT_EQ(**stored_raw, std::vector<std::uint8_t>(raw, raw + 2));

  again.reactions = {{"z@s.whatsapp.net", false, "❤"}};
  ASSERT_THAT(archive().store_message(again), testing::IsOk());
  EXPECT_EQ(stored(archive(), "m").reactions, again.reactions);
}

TEST_F(FilingTest, ContentThatCannotBeWrittenIsRefusedAndNothingIsStored) {
  auto bad_text = text_message(kChat, "bad-text", 10, std::string("\xff\xfe not utf-8"));
  auto bad_location = text_message(kChat, "bad-location", 10, "");
  bad_location.content =
      content::kind::Location{std::numeric_limits<double>::quiet_NaN(), 0, std::nullopt, std::nullopt};
  auto bad_reaction = text_message(kChat, "bad-reaction", 10, "fine");
  bad_reaction.reactions = {{"x", false, std::string("\xc3")}};
  auto bad_mention = text_message(kChat, "bad-mention", 10, "fine");
  bad_mention.mentions = {{std::string("\x80"), "x"}};
  for (const auto* m : {&bad_text, &bad_location, &bad_reaction, &bad_mention}) {
    auto filed = archive().store_message(*m);
    ASSERT_FALSE(filed) << m->id;
    EXPECT_NE(filed.error().message().find("could not be stored"), std::string::npos) << filed.error().message();
    auto back = archive().message(kChat, m->id);
    ASSERT_TRUE(back);
    EXPECT_FALSE(*back) << m->id << " left a row behind";
  }
  // An edit to content that cannot be written leaves the stored content as it was.
  ASSERT_THAT(archive().store_message(text_message(kChat, "ok", 10, "kept")), testing::IsOk());
  EXPECT_FALSE(archive().set_message_content(kChat, "ok", bad_text.content, true));
  EXPECT_FALSE(archive().edit_message(kChat, "ok", bad_text.content, {}));
  EXPECT_EQ(std::get<content::kind::Text>(stored(archive(), "ok").content).text, "kept");
  EXPECT_EQ(scalar(archive().connection(), "SELECT count(*) FROM messages WHERE content = ''"), 0);
}

TEST_F(FilingTest, ARemovedMessageIsNeverFiledAgain) {
  ASSERT_TRUE(archive().connection().execute_batch(
      "INSERT INTO meta VALUES ('me_pn', '1999@s.whatsapp.net');"
      "INSERT INTO message_removals (account, chat, id) VALUES ('1999@s.whatsapp.net', '15550001@s.whatsapp.net', "
      "'gone');"
      "INSERT INTO pending_message_removals (account, chat, id, confirmed) VALUES ('1999@s.whatsapp.net', "
      "'15550001@s.whatsapp.net', 'pending', 0);"));
  EXPECT_THAT(archive().store_message(text_message(kChat, "gone", 10, "x")), testing::IsOk());
  EXPECT_FALSE(*archive().message(kChat, "gone"));
  ASSERT_THAT(archive().store_message(text_message(kChat, "pending", 10, "x")), testing::IsOk());
  EXPECT_TRUE(*archive().message(kChat, "pending")) << "a deletion on its way still lets the message be filed";
}

TEST_F(FilingTest, FilingRaisesTheChatsLastActivityButNeverLowersIt) {
  ASSERT_THAT(archive().store_message(text_message(kChat, "a", 500, "x")), testing::IsOk());
  ASSERT_THAT(archive().store_message(text_message(kChat, "b", 300, "x")), testing::IsOk());
  EXPECT_EQ((*archive().chat(kChat))->last_activity, 500);
}

TEST_F(FilingTest, StatusUpdatesStampTheirTimeOnce) {
  ASSERT_THAT(archive().store_message(text_message(kChat, "o", 10, "x", true)), testing::IsOk());
  EXPECT_TRUE(*archive().set_message_status(kChat, "o", MessageStatus::Delivered, 20));
  EXPECT_TRUE(*archive().set_message_status(kChat, "o", MessageStatus::Read, 30));
  EXPECT_TRUE(*archive().set_message_status(kChat, "o", MessageStatus::Played, 40));
  const auto m = stored(archive(), "o");
  EXPECT_EQ(m.status, MessageStatus::Played);
  EXPECT_EQ(m.delivered_at, 20);
  EXPECT_EQ(m.read_at, 30);
  EXPECT_FALSE(*archive().set_message_status(kChat, "missing", MessageStatus::Read, 1));
}

TEST_F(FilingTest, CumulativeReceiptsRaiseOnlySentOwnMessagesUpToTheirTime) {
  const struct {
    const char* id;
    std::int64_t at;
    MessageStatus status;
    bool from_me;
  } rows[] = {{"pending", 10, MessageStatus::Pending, true}, {"failed", 10, MessageStatus::Failed, true},
              {"sent", 10, MessageStatus::Sent, true},       {"delivered", 20, MessageStatus::Delivered, true},
              {"later", 40, MessageStatus::Sent, true},      {"theirs", 10, MessageStatus::None, false}};
  for (const auto& r : rows) {
    auto m = text_message(kChat, r.id, r.at, "x", r.from_me);
    m.status = r.status;
    ASSERT_THAT(archive().store_message(m), testing::IsOk());
  }
  auto ids = archive().raise_outgoing_status(kChat, 30, MessageStatus::Read, 35);
  ASSERT_TRUE(ids);
  std::sort(ids->begin(), ids->end());
  EXPECT_EQ(*ids, (std::vector<std::string>{"delivered", "sent"}));
  EXPECT_EQ(stored(archive(), "sent").status, MessageStatus::Read);
  EXPECT_EQ(stored(archive(), "sent").read_at, 35);
  EXPECT_EQ(stored(archive(), "pending").status, MessageStatus::Pending);
  EXPECT_EQ(stored(archive(), "failed").status, MessageStatus::Failed);
  EXPECT_EQ(stored(archive(), "later").status, MessageStatus::Sent);
}

TEST_F(FilingTest, AReactionReplacesEverEntryOfItsSender) {
  auto m = text_message(kChat, "r", 10, "x");
  m.reactions = {{"a", false, "1"}, {"b", false, "2"}, {"a", false, "3"}};
  ASSERT_THAT(archive().store_message(m), testing::IsOk());
  auto updated = archive().set_reaction(kChat, "r", "a", false, "9");
  ASSERT_TRUE(updated && *updated);
  EXPECT_EQ((*updated)->reactions, (std::vector<content::Reaction>{{"b", false, "2"}, {"a", false, "9"}}));
  ASSERT_TRUE(archive().set_reaction(kChat, "r", "a", false, ""));
  EXPECT_EQ(stored(archive(), "r").reactions, (std::vector<content::Reaction>{{"b", false, "2"}}));
  auto missing = archive().set_reaction(kChat, "none", "a", false, "1");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST_F(FilingTest, MovingToTheServerTimeRepairsTheLastActivity) {
  ASSERT_THAT(archive().store_message(text_message(kChat, "old", 100, "x")), testing::IsOk());
  ASSERT_THAT(archive().store_message(text_message(kChat, "mine", 200, "x", true)), testing::IsOk());
  auto moved = archive().move_to_server_time(kChat, "mine", 150);
  ASSERT_TRUE(moved);
  EXPECT_TRUE(*moved);
  EXPECT_EQ((*archive().chat(kChat))->last_activity, 150);
  EXPECT_EQ(stored(archive(), "mine").timestamp, 150);
  EXPECT_FALSE(*archive().move_to_server_time(kChat, "mine", 150)) << "already at that time";
  EXPECT_FALSE(*archive().move_to_server_time(kChat, "old", 50)) << "not an own message";
  ASSERT_TRUE(*archive().move_to_server_time(kChat, "mine", 400));
  EXPECT_EQ((*archive().chat(kChat))->last_activity, 400);
}

TEST_F(FilingTest, MotionClipsMarkTheirImageOnlyFromTheSameSender) {
  auto image = text_message(kChat, "img", 10, "");
  image.content = content::kind::Image{std::nullopt, content::Media{"image/jpeg", 1, {}, {}, {}, {}}, std::nullopt};
  const std::uint8_t clip[] = {1, 2, 3};
  // A clip that arrives before its image marks the image as it is filed.
  ASSERT_TRUE(archive().store_motion_clip(kChat, "img", image.sender, clip));
  ASSERT_THAT(archive().store_message(image), testing::IsOk());
  auto got = std::get<content::kind::Image>(stored(archive(), "img").content);
  EXPECT_TRUE(got.motion.has_value());
  EXPECT_TRUE(*archive().motion_clip(kChat, "img"));

  auto other = image;
  other.id = "img2";
  ASSERT_THAT(archive().store_message(other), testing::IsOk());
  auto marked = archive().store_motion_clip(kChat, "img2", "someone-else", clip);
  ASSERT_TRUE(marked);
  EXPECT_FALSE(*marked);
  EXPECT_FALSE(*archive().motion_clip(kChat, "img2"));
  EXPECT_FALSE(std::get<content::kind::Image>(stored(archive(), "img2").content).motion.has_value());
}

TEST_F(FilingTest, BroadcastListsMarkOnlyIncomingMessages) {
  ASSERT_THAT(archive().store_message(text_message(kChat, "in", 10, "x")), testing::IsOk());
  ASSERT_THAT(archive().store_message(text_message(kChat, "out", 10, "x", true)), testing::IsOk());
  ASSERT_TRUE(archive().set_broadcast_list(kChat, "in", "123@broadcast"));
  ASSERT_TRUE(archive().set_broadcast_list(kChat, "out", "123@broadcast"));
  EXPECT_EQ(*archive().broadcast_list(kChat, "in"), std::optional<std::string>("123@broadcast"));
  EXPECT_EQ(*archive().broadcast_list(kChat, "out"), std::nullopt);
  EXPECT_EQ(*archive().chat_for_broadcast_message("123@broadcast", "in"), std::optional<std::string>(kChat));
}

TEST_F(FilingTest, DeletingAMessageTakesItsSideRowsWithIt) {
  ASSERT_THAT(archive().store_message(text_message(kChat, "p", 10, "x")), testing::IsOk());
  ASSERT_TRUE(archive().connection().execute_batch(
      "INSERT INTO motion_clips VALUES ('15550001@s.whatsapp.net', 'p', 's', x'00');"
      "INSERT INTO group_receipts (chat, id, recipient) VALUES ('15550001@s.whatsapp.net', 'p', 'r');"
      "INSERT INTO poll_history VALUES ('15550001@s.whatsapp.net', 'p');"
      "INSERT INTO polls VALUES ('15550001@s.whatsapp.net', 'p', 'c', x'00');"
      "INSERT INTO poll_votes (chat, poll, voter, sender, update_id, at, from_me) VALUES ('15550001@s.whatsapp.net', "
      "'p', 'v', 's', 'u', 1, 0);"
      "INSERT INTO stars VALUES ('15550001@s.whatsapp.net', 'p', 1, 1);"
      "INSERT INTO message_pins (chat, id, pinned, pinned_at, expires_at) VALUES ('15550001@s.whatsapp.net', 'p', 1, "
      "1, 1);"
      "DELETE FROM messages WHERE id = 'p';"));
  auto& conn = archive().connection();
  for (const char* table : {"motion_clips", "group_receipts", "poll_history", "polls", "poll_votes"}) {
    EXPECT_EQ(scalar(conn, std::string("SELECT count(*) FROM ") + table), 0) << table;
  }
  EXPECT_EQ(scalar(conn, "SELECT count(*) FROM stars"), 1);
  EXPECT_EQ(scalar(conn, "SELECT count(*) FROM message_pins"), 1);
}

}  // namespace
}  // namespace velmora::archive
