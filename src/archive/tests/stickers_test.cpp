#include <gtest/gtest.h>

#include "archive_fixture.h"

namespace velmora::archive {
namespace {

using testing::ArchiveTest;
using testing::kChat;
using testing::text_message;

class StickersTest : public ArchiveTest {
 protected:
  void SetUp() override { archive_.emplace(open()); }
  Archive& archive() { return *archive_; }
  void sticker_message(std::string_view chat, std::string_view id, std::int64_t at, bool from_me,
                       std::optional<std::string> path, std::uint8_t raw) {
    auto m = text_message(std::string(chat), std::string(id), at, "", from_me);
    content::kind::Sticker s;
    s.media.mime = "image/webp";
    if (path) s.media.path = *path;
    m.content = s;
    const std::uint8_t bytes[] = {raw};
    ASSERT_THAT(archive().store_message(m, bytes), testing::IsOk());
  }
  std::optional<Archive> archive_;
};

TEST_F(StickersTest, ARecentStickersLastUseOnlyRisesAndItsFileStays) {
  const std::uint8_t first[] = {1};
  const std::uint8_t second[] = {2};
  ASSERT_THAT(archive().store_recent_sticker("h", first, 100, 1.0F), testing::IsOk());
  ASSERT_THAT(archive().set_sticker_path("h", "/s/h.webp"), testing::IsOk());
  ASSERT_THAT(archive().store_recent_sticker("h", second, 50, 2.0F), testing::IsOk());
  auto list = archive().recent_stickers();
  ASSERT_TRUE(list && list->size() == 1);
  EXPECT_EQ(list->at(0), (RecentSticker{"h", {2}, 100, "/s/h.webp"}));
}

TEST_F(StickersTest, RecentStickersGoByLastUseThenWeightAndStopAt120) {
  const std::uint8_t raw[] = {0};
  for (int i = 0; i < 121; ++i) {
    ASSERT_THAT(archive().store_recent_sticker("s" + std::to_string(i), raw, 10, static_cast<float>(i)),
                testing::IsOk());
  }
  auto list = archive().recent_stickers();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 120U);
  EXPECT_EQ(list->front().hash, "s120");
  EXPECT_EQ(list->back().hash, "s1");
}

TEST_F(StickersTest, ARemovalKeepsAStickerUsedAfterItAndItsTimeOnlyRises) {
  const std::uint8_t raw[] = {0};
  ASSERT_THAT(archive().store_recent_sticker("h", raw, 150, 0), testing::IsOk());
  ASSERT_THAT(archive().remove_recent_sticker("h", 100), testing::IsOk());
  EXPECT_EQ(archive().recent_stickers()->size(), 1U);
  EXPECT_EQ(archive().removed_recent_stickers()->at("h"), 100);
  ASSERT_THAT(archive().remove_recent_sticker("h", 90), testing::IsOk());
  EXPECT_EQ(archive().removed_recent_stickers()->at("h"), 100);
  ASSERT_THAT(archive().remove_recent_sticker("h", 150), testing::IsOk());
  EXPECT_TRUE(archive().recent_stickers()->empty());
}

TEST_F(StickersTest, FavouriteChangesKeepTheirActionAndPushesLandOnlyOnTheSameChange) {
  const std::uint8_t action[] = {9};
  ASSERT_THAT(archive().store_favorite_sticker("h", true, 1000, std::span<const std::uint8_t>(action), true),
              testing::IsOk());
  ASSERT_THAT(archive().store_favorite_sticker("h", false, 2000, std::nullopt, false), testing::IsOk());
  auto state = archive().favorite_sticker("h");
  ASSERT_TRUE(state && *state);
  EXPECT_EQ(**state, (FavoriteStickerState{"h", false, 2000, std::vector<std::uint8_t>{9}, false}));
  EXPECT_EQ(archive().unpushed_favorite_stickers()->size(), 1U);

  ASSERT_THAT(archive().mark_favorite_sticker_pushed("h", 1500, std::nullopt), testing::IsOk());
  EXPECT_FALSE((*archive().favorite_sticker("h"))->pushed) << "a newer local change stays unpushed";
  ASSERT_THAT(archive().mark_favorite_sticker_pushed("h", 2000, std::nullopt), testing::IsOk());
  EXPECT_TRUE((*archive().favorite_sticker("h"))->pushed);
  EXPECT_TRUE(archive().pushed_favorite_sticker_hashes()->empty()) << "unfavourited";
  ASSERT_THAT(archive().store_favorite_sticker("h", true, 2500, std::nullopt, true), testing::IsOk());
  EXPECT_EQ(*archive().pushed_favorite_sticker_hashes(), std::vector<std::string>{"h"});
  EXPECT_FALSE(*archive().favorite_sticker("none"));
}

TEST_F(StickersTest, StickerFilesAreOnePerPathWithTheNewestMessage) {
  sticker_message(kChat, "a", 10, false, "/s/x.webp", 1);
  sticker_message(kChat, "b", 30, false, "/s/x.webp", 3);
  sticker_message(kChat, "c", 20, false, "/s/x.webp", 2);
  sticker_message(kChat, "d", 5, false, "/s/y.webp", 4);
  sticker_message(kChat, "mine", 40, true, std::nullopt, 5);
  ASSERT_THAT(archive().ensure_chat("locked@s.whatsapp.net", "L"), testing::IsOk());
  sticker_message("locked@s.whatsapp.net", "l", 50, false, "/s/z.webp", 6);
  ASSERT_THAT(archive().set_locked("locked@s.whatsapp.net", true, 1), testing::IsOk());
  auto files = archive().sticker_files(800, false);
  ASSERT_THAT(files, testing::IsOk());
  EXPECT_EQ(*files, (std::vector<StickerFile>{{"/s/x.webp", 30, std::vector<std::uint8_t>{3}},
                                              {"/s/y.webp", 5, std::vector<std::uint8_t>{4}}}));
  EXPECT_TRUE(archive().sticker_files(80, true)->empty());
  EXPECT_EQ(archive().sticker_message_payloads(2)->size(), 2U);
  EXPECT_EQ(archive().sticker_message_payloads(2000)->front(), std::vector<std::uint8_t>{6});
  EXPECT_EQ(*archive().sent_stickers_without_file(40),
            (std::vector<std::pair<std::string, std::string>>{{kChat, "mine"}}));
}

}  // namespace
}  // namespace velmora::archive
