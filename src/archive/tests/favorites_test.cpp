#include <gtest/gtest.h>

#include "archive_fixture.h"

namespace velmora::archive {
namespace {

using testing::ArchiveTest;
using testing::column_texts;

using Entries = std::vector<std::pair<std::string, std::string>>;

class FavoritesTest : public ArchiveTest {
 protected:
  void SetUp() override { archive_.emplace(open()); }
  Archive& archive() { return *archive_; }
  bool mark(std::string_view chat, bool favorite = true) {
    auto changed = archive().set_chat_favorite(chat, favorite);
    EXPECT_THAT(changed, testing::IsOk());
    return changed && *changed;
  }
  std::vector<std::string> positions() {
    return column_texts(archive().connection(),
                        "SELECT chat || ':' || position FROM favorites ORDER BY position, chat");
  }
  std::optional<Archive> archive_;
};

TEST_F(FavoritesTest, ChatsAreAppendedAndPositionsKeepTheirGaps) {
  EXPECT_TRUE(mark("A"));
  EXPECT_TRUE(mark("B"));
  EXPECT_TRUE(mark("C"));
  EXPECT_EQ(positions(), (std::vector<std::string>{"A:0", "B:1", "C:2"}));
  EXPECT_TRUE(mark("B", false));
  EXPECT_TRUE(mark("D"));
  EXPECT_EQ(positions(), (std::vector<std::string>{"A:0", "C:2", "D:3"}));
  EXPECT_EQ(*archive().favorites(), (Entries{{"A", "A"}, {"C", "C"}, {"D", "D"}}));
  EXPECT_FALSE(mark("A")) << "already a favourite";
  EXPECT_FALSE(mark("B", false)) << "already gone";
  EXPECT_EQ(*archive().last_favorite_change(), 5) << "only the five changes that changed the list";
}

TEST_F(FavoritesTest, ThePhonesListTakesRepeatedChatsOnceAndTheJournalIsReplayed) {
  EXPECT_FALSE(*archive().last_favorite_change());
  const Entries first{{"X", "x-jid"}, {"Y", "y-jid"}, {"X", "x-jid"}};
  auto changed = archive().replace_favorites(first, 10);
  ASSERT_TRUE(changed && *changed);
  EXPECT_EQ(positions(), (std::vector<std::string>{"X:0", "Y:1"}));
  EXPECT_EQ(**changed, (std::vector<std::string>{"X", "Y"}));

  EXPECT_TRUE(mark("Z"));
  EXPECT_TRUE(mark("X", false));
  const Entries second{{"X", "x-jid"}, {"Y", "y-jid"}};
  changed = archive().replace_favorites(second, 20);
  ASSERT_TRUE(changed && *changed);
  EXPECT_EQ(positions(), (std::vector<std::string>{"Y:1", "Z:2"}));
  EXPECT_EQ(**changed, (std::vector<std::string>{"Y", "Z"})) << "before Y, Z; after Y, Z";
  EXPECT_EQ(*archive().favorites_synced_at(), 20);
  EXPECT_EQ(*archive().last_favorite_change(), 2) << "the journal stays until acknowledged";
}

TEST_F(FavoritesTest, AnOlderListIsIgnoredAndAnEqualOneApplied) {
  ASSERT_TRUE(*archive().replace_favorites(Entries{{"A", "A"}}, 1000));
  auto older = archive().replace_favorites(Entries{{"B", "B"}}, 999);
  ASSERT_THAT(older, testing::IsOk());
  EXPECT_FALSE(*older);
  EXPECT_EQ(positions(), std::vector<std::string>{"A:0"});
  EXPECT_TRUE(*archive().replace_favorites(Entries{{"B", "B"}}, 1000));
  EXPECT_EQ(positions(), std::vector<std::string>{"B:0"});
}

TEST_F(FavoritesTest, AcknowledgingSettlesThePushedChangesAndNeverLowersTheTime) {
  for (const auto* chat : {"1", "2", "3", "4", "5", "6", "7"}) ASSERT_TRUE(mark(chat));
  ASSERT_THAT(archive().acknowledge_favorite_changes(5, 500), testing::IsOk());
  EXPECT_EQ(column_texts(archive().connection(), "SELECT CAST(seq AS TEXT) FROM favorite_changes ORDER BY seq"),
            (std::vector<std::string>{"6", "7"}));
  EXPECT_EQ(*archive().favorites_synced_at(), 500);
  ASSERT_THAT(archive().acknowledge_favorite_changes(7, 400), testing::IsOk());
  EXPECT_EQ(*archive().favorites_synced_at(), 500);
  EXPECT_FALSE(*archive().last_favorite_change());
  ASSERT_TRUE(mark("8"));
  EXPECT_EQ(*archive().last_favorite_change(), 8) << "sequence numbers only grow";
}

TEST_F(FavoritesTest, TheStoredTimeIsReadStrictly) {
  EXPECT_FALSE(*archive().favorites_synced_at());
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {{"-5", -5},
                                                                       {"+7", 7},
                                                                       {"12a", std::nullopt},
                                                                       {"+", std::nullopt},
                                                                       {"", std::nullopt},
                                                                       {"+-5", std::nullopt},
                                                                       {"99999999999999999999", std::nullopt}};
  for (const auto& [text, want] : cases) {
    ASSERT_THAT(archive().set_meta("favorites_synced_at", text), testing::IsOk());
    EXPECT_EQ(*archive().favorites_synced_at(), want) << text;
  }
}

}  // namespace
}  // namespace velmora::archive
