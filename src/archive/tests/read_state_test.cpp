#include <gtest/gtest.h>

#include "archive_fixture.h"

namespace velmora::archive {
namespace {

using testing::ArchiveTest;
using testing::kChat;
using testing::scalar;
using testing::text_message;

class ReadStateTest : public ArchiveTest {
 protected:
  void SetUp() override {
    archive_.emplace(open());
    ASSERT_THAT(archive_->ensure_chat(kChat, "Ann"), testing::IsOk());
  }
  Archive& archive() { return *archive_; }
  void file(StoredMessage m) { ASSERT_THAT(archive().store_message(m), testing::IsOk()); }
  std::uint32_t unread() { return (*archive().chat(kChat))->unread; }
  std::optional<Archive> archive_;
};

TEST_F(ReadStateTest, ReadingThroughAMessageFollowsTheConversationOrder) {
  // A (t 10, no order) is filed before B (t 10, order 3), yet sorts after it.
  file(text_message(kChat, "A", 10, "a"));
  auto b = text_message(kChat, "B", 10, "b");
  b.history_order = 3;
  file(b);
  ASSERT_THAT(archive().set_unread_count(kChat, 2), testing::IsOk());
  ASSERT_THAT(archive().read_through_message(kChat, "B"), testing::IsOk());
  EXPECT_EQ(unread(), 1u);
  ASSERT_THAT(archive().read_through_message(kChat, "A"), testing::IsOk());
  EXPECT_EQ(unread(), 0u);
  EXPECT_EQ(*archive().read_through(kChat), std::optional<std::int64_t>(10));
  ASSERT_THAT(archive().set_unread_count(kChat, 4), testing::IsOk());
  ASSERT_THAT(archive().read_through_message(kChat, "unknown"), testing::IsOk());
  EXPECT_EQ(unread(), 4u) << "an unknown boundary changes nothing";
}

TEST_F(ReadStateTest, ReadingThroughATimeLeavesItsOwnSecondRead) {
  file(text_message(kChat, "1", 10, "x"));
  file(text_message(kChat, "2", 20, "x"));
  file(text_message(kChat, "velmora-timer-1", 30, "x"));
  ASSERT_THAT(archive().set_unread_count(kChat, 2), testing::IsOk());
  ASSERT_THAT(archive().read_through_time(kChat, 20), testing::IsOk());
  EXPECT_EQ(unread(), 0u);
  ASSERT_THAT(archive().read_through_time(kChat, 5), testing::IsOk());
  EXPECT_EQ(*archive().read_through(kChat), std::optional<std::int64_t>(20)) << "never lowered";
}

TEST_F(ReadStateTest, MarkingReadAndUnreadKeepsThePendingPushesApart) {
  file(text_message(kChat, "1", 10, "x"));
  ASSERT_THAT(archive().increment_unread(kChat), testing::IsOk());
  EXPECT_FALSE(*archive().mark_chat_unread(kChat)) << "a chat with unread messages cannot be marked unread";
  auto ids = archive().unread_incoming_ids(kChat, 10);
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->size(), 1u) << "with no read-through every incoming message qualifies";
  ASSERT_THAT(archive().mark_chat_read(kChat), testing::IsOk());
  ASSERT_THAT(archive().queue_read_push(kChat), testing::IsOk());
  EXPECT_EQ(unread(), 0u);
  ASSERT_EQ(archive().pending_reads()->size(), 1u);
  EXPECT_EQ(archive().pending_reads()->front().value, 10);
  ASSERT_THAT(archive().clear_pending_read(kChat, 9), testing::IsOk());
  EXPECT_EQ(archive().pending_reads()->size(), 1u) << "a push of an older value leaves the newer one";
  ASSERT_THAT(archive().clear_pending_read(kChat, 9223372036854775807LL), testing::IsOk());
  EXPECT_TRUE(archive().pending_reads()->empty());

  EXPECT_TRUE(*archive().mark_chat_unread(kChat));
  const auto first = archive().pending_unreads()->front().value;
  EXPECT_TRUE(*archive().mark_chat_unread(kChat));
  const auto second = archive().pending_unreads()->front().value;
  EXPECT_GT(second, first);
  ASSERT_THAT(archive().clear_pending_unread(kChat, first), testing::IsOk());
  EXPECT_EQ(archive().pending_unreads()->front().value, second);
  ASSERT_THAT(archive().set_marked_unread_if_settled(kChat, false), testing::IsOk());
  EXPECT_TRUE((*archive().chat(kChat))->marked_unread) << "history never overrides a pending local mark";
  ASSERT_THAT(archive().set_marked_unread_synced(kChat, false), testing::IsOk());
  EXPECT_FALSE((*archive().chat(kChat))->marked_unread);
  EXPECT_TRUE(archive().pending_unreads()->empty());
}

TEST_F(ReadStateTest, HistoryUnreadCountsAreCappedByTheStoredMessages) {
  for (int i = 0; i < 5; ++i) file(text_message(kChat, std::to_string(i), 10 + i, "x"));
  EXPECT_EQ(*archive().unread_after_read_through(kChat, 5), 5u) << "never read: the count as given";
  ASSERT_THAT(archive().read_through_time(kChat, 12), testing::IsOk());
  EXPECT_EQ(*archive().unread_after_read_through(kChat, 5), 2u);
  EXPECT_EQ(phone_time_to_seconds(1'700'000'000'000LL), 1'700'000'000);
  EXPECT_EQ(phone_time_to_seconds(-5), 0);
  EXPECT_EQ(phone_time_to_seconds(42), 42);
}

TEST_F(ReadStateTest, NewestUnreadMentionOfTheAccount) {
  auto plain = text_message(kChat, "1", 10, "x");
  file(plain);
  auto mention = text_message(kChat, "2", 20, "hi @me");
  mention.mentions = {{"me@s.whatsapp.net", "me"}};
  file(mention);
  ASSERT_TRUE(archive().connection().execute_batch(
      "INSERT INTO messages (chat, id, sender, from_me, timestamp, content, mentions) VALUES "
      "('15550001@s.whatsapp.net', '3', 's', 0, 30, '{\"kind\":\"text\",\"text\":\"x\"}', 'broken')"));
  auto is_me = [](const content::MentionRef& m) { return m.user == "me@s.whatsapp.net"; };
  EXPECT_EQ(*archive().newest_unread_mention(kChat, 3, is_me), std::optional<std::string>("2"));
  EXPECT_EQ(*archive().newest_unread_mention(kChat, 1, is_me), std::nullopt);
  EXPECT_EQ(*archive().newest_unread_mention(kChat, 0, is_me), std::nullopt);
}

}  // namespace
}  // namespace velmora::archive
