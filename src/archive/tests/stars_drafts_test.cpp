#include <gtest/gtest.h>

#include "archive_fixture.h"

namespace velmora::archive {
namespace {

using testing::ArchiveTest;
using testing::kChat;
using testing::text_message;

class StarsTest : public ArchiveTest {
 protected:
  void SetUp() override {
    archive_.emplace(open());
    ASSERT_THAT(archive_->ensure_chat(kChat, "Ann"), testing::IsOk());
  }
  Archive& archive() { return *archive_; }
  bool starred(std::string_view id) {
    auto ids = archive().starred_ids(kChat);
    return ids && std::find(ids->begin(), ids->end(), id) != ids->end();
  }
  std::optional<Archive> archive_;
};

TEST_F(StarsTest, TheNewestChangeWinsAndSnapshotsLoseTies) {
  EXPECT_TRUE(*archive().store_star(kChat, "m", false, 100, false)) << "an unstar without a row writes one";
  EXPECT_TRUE(*archive().store_star(kChat, "m", true, 100, false));
  EXPECT_TRUE(starred("m"));
  EXPECT_FALSE(*archive().store_star(kChat, "m", false, 100, true)) << "a snapshot at the same time loses";
  EXPECT_TRUE(starred("m"));
  EXPECT_FALSE(*archive().store_star(kChat, "m", false, 99, false));
  EXPECT_TRUE(starred("m"));
  EXPECT_TRUE(*archive().store_star(kChat, "m", false, 100, false));
  EXPECT_FALSE(starred("m"));
}

TEST_F(StarsTest, TheStarredListLeavesOutLockedChatsAndGoneMessages) {
  ASSERT_THAT(archive().store_message(text_message(kChat, "a", 1, "x")), testing::IsOk());
  ASSERT_THAT(archive().store_message(text_message(kChat, "b", 2, "x")), testing::IsOk());
  auto revoked = text_message(kChat, "r", 3, "x");
  revoked.content = content::kind::Revoked{};
  ASSERT_THAT(archive().store_message(revoked), testing::IsOk());
  ASSERT_THAT(archive().ensure_chat("locked@s.whatsapp.net", "L"), testing::IsOk());
  ASSERT_THAT(archive().store_message(text_message("locked@s.whatsapp.net", "l", 4, "x")), testing::IsOk());
  ASSERT_THAT(archive().set_locked("locked@s.whatsapp.net", true, 1), testing::IsOk());
  for (const auto* id : {"a", "b", "r", "vanished"}) ASSERT_TRUE(archive().store_star(kChat, id, true, 10, false));
  ASSERT_TRUE(archive().store_star("locked@s.whatsapp.net", "l", true, 20, false));
  auto list = archive().starred_messages(200);
  ASSERT_THAT(list, testing::IsOk());
  std::vector<std::string> ids;
  for (const auto& [m, at] : *list) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "a"})) << "same time: the later written star first";
  EXPECT_EQ(*archive().starred_ids("locked@s.whatsapp.net"), std::vector<std::string>{"l"});
}

TEST_F(StarsTest, BlankDraftsAreDeletedAndOthersKeptAsTyped) {
  ASSERT_THAT(archive().save_draft(kChat, "  hello  ", 5), testing::IsOk());
  EXPECT_EQ(*archive().drafts(), (std::vector<std::pair<std::string, std::string>>{{kChat, "  hello  "}}));
  ASSERT_THAT(archive().save_draft(kChat, " \n\u3000", 6), testing::IsOk());
  EXPECT_TRUE(archive().drafts()->empty());
}

}  // namespace
}  // namespace velmora::archive
