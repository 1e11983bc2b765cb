#include <gtest/gtest.h>

#include <fstream>

#include "archive_fixture.h"

namespace velmora::archive {
namespace {

using testing::ArchiveTest;
using testing::kChat;
using testing::text_message;

FileKind by_extension(const std::filesystem::path& p) {
  const auto ext = p.extension().string();
  if (ext == ".jpg" || ext == ".png") return FileKind::Image;
  if (ext == ".mp4") return FileKind::Video;
  return FileKind::Other;
}

class MediaListsTest : public ArchiveTest {
 protected:
  void SetUp() override { archive_.emplace(open()); }
  Archive& archive() { return *archive_; }
  void file(std::string id, std::int64_t t, content::Content c, std::optional<std::vector<std::uint8_t>> thumb = {}) {
    auto m = text_message(kChat, std::move(id), t, "");
    m.content = std::move(c);
    m.thumbnail = std::move(thumb);
    ASSERT_THAT(archive().store_message(m), testing::IsOk());
  }
  std::filesystem::path existing(const std::string& name) {
    const auto p = dir_ / name;
    std::ofstream(p) << "x";
    return p;
  }
  static content::Media media_at(std::optional<std::filesystem::path> p) {
    content::Media m;
    m.mime = "image/jpeg";
    m.path = std::move(p);
    return m;
  }
  static content::InteractiveCard card_with(std::optional<std::filesystem::path> p) {
    content::InteractiveCard c;
    c.image = media_at(std::move(p));
    return c;
  }
  std::optional<Archive> archive_;
};

TEST_F(MediaListsTest, TheMediaListPutsMediaBeforeDocumentsBeforeLinksAtOneTime) {
  file("img", 10, content::kind::Image{std::nullopt, media_at(std::nullopt), std::nullopt},
       std::vector<std::uint8_t>{7});
  file("doc", 5, content::kind::Document{media_at(std::nullopt), "a.pdf", std::nullopt, std::nullopt});
  file("link", 10, content::kind::Text{"see https://example.org", std::nullopt});
  file("no-link", 12, content::kind::Text{"awww.ok", std::nullopt});
  file("plain", 13, content::kind::Text{"no address", std::nullopt});
  auto thumbnail = text_message(kChat, "link-thumb", 11, "");
  thumbnail.content = content::kind::Text{"http://a.example", std::nullopt};
  thumbnail.thumbnail = std::vector<std::uint8_t>{1};
  ASSERT_THAT(archive().store_message(thumbnail), testing::IsOk());

  const auto finds_scheme = [](const StoredMessage& m) {
    return std::get<content::kind::Text>(m.content).text.find("://") != std::string::npos;
  };
  auto list = archive().chat_media_list(kChat, 501, finds_scheme);
  ASSERT_TRUE(list);
  std::vector<std::string> ids;
  for (const auto& m : *list) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"link-thumb", "img", "link", "doc"}));
  EXPECT_FALSE(list->front().thumbnail.has_value());
  EXPECT_TRUE((*list)[1].thumbnail.has_value());
  // One per list.
  EXPECT_EQ(archive().chat_media_list(kChat, 1, finds_scheme)->size(), 3U);
}

TEST_F(MediaListsTest, TheViewerListShowsOnlyViewableFilesInMessageAndCardOrder) {
  file("photo", 1, content::kind::Image{std::nullopt, media_at(existing("a.jpg")), std::nullopt},
       std::vector<std::uint8_t>{9});
  content::kind::Video gif{std::nullopt, media_at(existing("g.mp4")), std::nullopt, true, false};
  file("gif", 2, gif);
  file("missing", 3, content::kind::Image{std::nullopt, media_at(dir_ / "gone.jpg"), std::nullopt});
  file("odd", 4, content::kind::Image{std::nullopt, media_at(existing("notes.txt")), std::nullopt});
  content::kind::Interactive cards{"menu", card_with(existing("c.png"))};
  for (const char* name : {"c0.png", "c1.mp4", "c2.png"}) cards.card->carousel.push_back(card_with(existing(name)));
  cards.card->carousel[2].thumbnail = std::vector<std::uint8_t>{5};
  file("cards", 5, cards, std::vector<std::uint8_t>{4});
  file("clip", 6, content::kind::Video{std::nullopt, media_at(std::nullopt), 3U, false, false});
  file("sticker", 7, content::kind::Sticker{media_at(existing("s.png")), false});

  using Row = std::tuple<std::string, std::optional<std::uint32_t>, bool, bool>;  // id, card, has path, video
  const auto rows = [](const std::vector<ViewerItem>& items) {
    std::vector<Row> out;
    for (const auto& i : items) out.emplace_back(i.id, i.card, i.path.has_value(), i.is_video);
    return out;
  };
  auto all = archive().viewer_items(kChat, "not-here", 200, by_extension);
  ASSERT_TRUE(all);
  const std::vector<Row> everything = {{"photo", std::nullopt, true, false}, {"missing", std::nullopt, false, false},
                                       {"cards", std::nullopt, true, false}, {"cards", 0U, true, false},
                                       {"cards", 2U, true, false},           {"clip", std::nullopt, false, true}};
  EXPECT_EQ(rows(*all), everything);
  EXPECT_EQ((*all)[2].thumbnail, (std::vector<std::uint8_t>{4}));
  EXPECT_EQ((*all)[4].thumbnail, (std::vector<std::uint8_t>{5}));
  EXPECT_FALSE((*all)[3].thumbnail.has_value());

  // Around the card message: its items come whole even past the half, then what follows.
  auto around = archive().viewer_items(kChat, "cards", 2, by_extension);
  ASSERT_TRUE(around);
  EXPECT_EQ(rows(*around), (std::vector<Row>(everything.begin() + 2, everything.end())));
  // The newest items only.
  auto newest = archive().viewer_items(kChat, "not-here", 1, by_extension);
  EXPECT_EQ(rows(*newest), (std::vector<Row>{everything.back()}));
}

TEST_F(MediaListsTest, KindListsSkipContentThatIsNotJson) {
  file("img", 10, content::kind::Image{std::nullopt, media_at(std::nullopt), std::nullopt});
  file("broken", 11, content::kind::Image{std::nullopt, media_at(std::nullopt), std::nullopt});
  ASSERT_TRUE(
      archive().connection().execute_batch("DROP INDEX messages_stickers; DROP INDEX messages_calls; "
                                           "UPDATE messages SET content = '{' WHERE id = 'broken'"));
  auto list = archive().recent_messages_of_kind(kChat, "= 'image'", 10);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1U);
  EXPECT_EQ(list->front().id, "img");
}

}  // namespace
}  // namespace velmora::archive
