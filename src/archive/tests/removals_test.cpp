#include <gtest/gtest.h>

#include "archive_fixture.h"

namespace velmora::archive {
namespace {

using testing::ArchiveTest;
using testing::kChat;
using testing::scalar;
using testing::text_message;

class RemovalsTest : public ArchiveTest {
 protected:
  void SetUp() override {
    archive_.emplace(open());
    ASSERT_THAT(archive_->ensure_chat(kChat, "Ann"), testing::IsOk());
  }
  Archive& archive() { return *archive_; }
  void file(StoredMessage m) { ASSERT_THAT(archive().store_message(m), testing::IsOk()); }
  bool stored(std::string_view chat, std::string_view id) { return archive().message(chat, id)->has_value(); }
  std::optional<Archive> archive_;
};

TEST_F(RemovalsTest, ARemovedMessageNeverComesBackUnderAnyKeyOfTheList) {
  file(text_message(kChat, "m", 10, "x"));
  const std::vector<std::string> keys = {kChat, "777@lid"};
  auto removed = archive().remove_messages(keys, "m");
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  file(text_message(kChat, "m", 10, "x"));
  file(text_message("777@lid", "m", 10, "x"));
  EXPECT_FALSE(stored(kChat, "m"));
  EXPECT_FALSE(stored("777@lid", "m"));
  EXPECT_EQ(*archive().removed_ids(kChat), std::vector<std::string>{"m"});
  // Recorded for the empty account; once the account is known those rows no longer count.
  ASSERT_THAT(archive().set_meta("me_pn", "1999@s.whatsapp.net"), testing::IsOk());
  file(text_message(kChat, "m", 10, "x"));
  EXPECT_TRUE(stored(kChat, "m"));
  EXPECT_FALSE(*archive().remove_messages({}, "m"));
}

TEST_F(RemovalsTest, PendingRemovalsBlockOnlyOnceConfirmedForTheAccount) {
  ASSERT_THAT(archive().add_pending_removal("1999@s.whatsapp.net", kChat, "p"), testing::IsOk());
  EXPECT_EQ(archive().pending_removals("1999@s.whatsapp.net")->size(), 1u);
  const std::vector<std::string> keys = {kChat};
  ASSERT_THAT(archive().confirm_removal("1999@s.whatsapp.net", keys, "p"), testing::IsOk());
  EXPECT_EQ(*archive().meta("me_pn"), std::optional<std::string>("1999@s.whatsapp.net"));
  EXPECT_TRUE(*archive().is_removed(kChat, "p"));
  ASSERT_THAT(archive().add_pending_removal("1999@s.whatsapp.net", kChat, "p"), testing::IsOk());
  EXPECT_EQ(archive().confirmed_removals("1999@s.whatsapp.net")->size(), 1u) << "the same account keeps it confirmed";
  ASSERT_THAT(archive().add_pending_removal("2000@s.whatsapp.net", kChat, "p"), testing::IsOk());
  EXPECT_FALSE(*archive().is_removed(kChat, "p")) << "another account's deletion starts over";
  ASSERT_THAT(archive().drop_pending_removal(kChat, "p"), testing::IsOk());
  EXPECT_TRUE(archive().pending_removals("2000@s.whatsapp.net")->empty());
}

TEST_F(RemovalsTest, ClearingThroughATimeKeepsNewerMessagesAndNeverFalls) {
  auto photo = text_message(kChat, "photo", 10, "");
  photo.content = content::kind::Image{std::nullopt, content::Media{"image/jpeg", 1, {}, {}, {}, "/m/p.jpg"}, {}};
  file(photo);
  file(text_message(kChat, "at", 20, "x"));
  file(text_message(kChat, "after", 21, "x"));
  file(text_message(kChat, "velmora-timer-1", 22, "x"));
  ASSERT_THAT(archive().set_unread_count(kChat, 9), testing::IsOk());
  auto out = archive().clear_chat_through(kChat, 20, false);
  ASSERT_THAT(out, testing::IsOk());
  EXPECT_TRUE(out->chat_touched);
  EXPECT_EQ(out->files, std::vector<std::filesystem::path>{"/m/p.jpg"});
  EXPECT_FALSE(stored(kChat, "at"));
  EXPECT_TRUE(stored(kChat, "after"));
  EXPECT_EQ((*archive().chat(kChat))->unread, 1u) << "recounted without the timer notice";
  ASSERT_THAT(archive().clear_chat_through(kChat, 5, false), testing::IsOk());
  EXPECT_EQ(*archive().chat_removal_through(kChat), std::optional<std::int64_t>(20));
  // Deleting with nothing newer removes the row but keeps the clear time.
  auto gone = archive().clear_chat_through(kChat, 100, true);
  ASSERT_THAT(gone, testing::IsOk());
  EXPECT_TRUE(gone->chat_touched);
  EXPECT_FALSE(*archive().chat(kChat));
  EXPECT_EQ(*archive().chat_removal_through(kChat), std::optional<std::int64_t>(100));
  EXPECT_EQ(scalar(archive().connection(), "SELECT count(*) FROM messages"), 0);
}

TEST_F(RemovalsTest, EmptyingAChatResetsItsReadState) {
  file(text_message(kChat, "a", 10, "x"));
  ASSERT_THAT(archive().increment_unread(kChat), testing::IsOk());
  ASSERT_THAT(archive().read_through_time(kChat, 5), testing::IsOk());
  auto out = archive().clear_chat_through(kChat, 50, false);
  ASSERT_THAT(out, testing::IsOk());
  const auto row = **archive().chat(kChat);
  EXPECT_EQ(row.unread, 0u);
  EXPECT_EQ(*archive().read_through(kChat), std::nullopt);
  EXPECT_FALSE(row.latest);
}

}  // namespace
}  // namespace velmora::archive
