#include <gtest/gtest.h>

#include "archive_fixture.h"

namespace velmora::archive {
namespace {

using testing::ArchiveTest;
using testing::kChat;
using testing::text_message;

class MediaFilesTest : public ArchiveTest {
 protected:
  void SetUp() override { archive_.emplace(open()); }
  Archive& archive() { return *archive_; }
  void file(const StoredMessage& m, std::uint8_t raw = 1) {
    const std::uint8_t bytes[] = {raw};
    ASSERT_THAT(archive().store_message(m, bytes), testing::IsOk());
  }
  static StoredMessage with(std::string id, content::Content c) {
    auto m = text_message(kChat, std::move(id), 1, "");
    m.content = std::move(c);
    return m;
  }
  std::optional<Archive> archive_;
};

TEST_F(MediaFilesTest, PathsAreSetOnTheMessageOrItsCardAndListed) {
  file(with("img", content::kind::Image{}));
  content::kind::Interactive card;
  card.card = content::InteractiveCard{};
  card.card->carousel.resize(2);
  card.card->carousel[1].image = content::Media{};
  file(with("card", card));
  file(text_message(kChat, "text", 1, "x"));

  auto updated = archive().set_media_path(kChat, "img", std::nullopt, "/m/img.jpg");
  ASSERT_TRUE(updated && *updated);
  EXPECT_EQ(std::get<content::kind::Image>((*updated)->content).media.path, std::filesystem::path("/m/img.jpg"));
  EXPECT_TRUE(*archive().set_media_path(kChat, "img", std::nullopt, "/m/img.jpg"))
      << "the same path rewrites the row, which counts as changed";
  EXPECT_FALSE(*archive().set_media_path(kChat, "text", std::nullopt, "/m/x")) << "no media";
  EXPECT_FALSE(*archive().set_media_path(kChat, "img", 0, "/m/x")) << "a card index on a plain image";
  EXPECT_FALSE(*archive().set_media_path(kChat, "card", 0, "/m/x")) << "the card has no image";
  EXPECT_FALSE(*archive().set_media_path(kChat, "card", 2, "/m/x")) << "beyond the carousel";
  EXPECT_FALSE(*archive().set_media_path(kChat, "card", std::nullopt, "/m/x")) << "no top card image";
  EXPECT_TRUE(*archive().set_media_path(kChat, "card", 1, "/m/c1.jpg"));
  EXPECT_EQ(*archive().carousel_image_paths(), (std::vector<CarouselImagePath>{{kChat, "card", 1, "/m/c1.jpg"}}));
  EXPECT_FALSE(*archive().set_media_path(kChat, "absent", std::nullopt, "/m/x"));

  EXPECT_EQ(*archive().media_paths(), (std::vector<MediaPathRecord>{{kChat, "img", "/m/img.jpg"}}));
  EXPECT_TRUE(*archive().set_media_path(kChat, "img", std::nullopt, std::nullopt));
  EXPECT_TRUE(archive().media_paths()->empty());
}

TEST_F(MediaFilesTest, MotionClipsOnlyOnImages) {
  file(with("img", content::kind::Image{}));
  file(text_message(kChat, "text", 1, "x"));
  EXPECT_TRUE(*archive().set_motion_clip_path(kChat, "img", "/m/clip.mp4"));
  auto m = archive().message(kChat, "img");
  ASSERT_TRUE(m && *m);
  const auto& image = std::get<content::kind::Image>((*m)->content);
  ASSERT_TRUE(image.motion);
  EXPECT_EQ(image.motion->path, std::filesystem::path("/m/clip.mp4"));
  EXPECT_FALSE(*archive().set_motion_clip_path(kChat, "text", "/m/clip.mp4"));
  EXPECT_FALSE(*archive().set_motion_clip_path(kChat, "absent", "/m/clip.mp4"));
}

TEST_F(MediaFilesTest, RawListsSelectByKind) {
  file(with("img", content::kind::Image{}), 1);
  file(with("vid", content::kind::Video{}), 2);
  file(with("msg", content::kind::Unsupported{"message"}), 3);
  file(with("im", content::kind::Unsupported{"interactive message"}), 4);
  file(with("ia", content::kind::Interactive{}), 5);
  file(text_message(kChat, "text", 1, "x"), 6);
  ASSERT_TRUE(
      archive().connection().execute_batch("INSERT INTO messages (chat, id, sender, from_me, timestamp, "
                                           "content) VALUES ('c', 'noraw', 's', 0, 1, '{\"kind\":\"video\"}')"));
  auto ids = [](const Result<std::vector<RawPayload>>& list) {
    std::vector<std::string> out;
    if (list) {
      for (const auto& p : *list) out.push_back(p.id);
    }
    std::ranges::sort(out);
    return out;
  };
  EXPECT_EQ(ids(archive().raw_payloads()).size(), 6U);
  EXPECT_EQ(ids(archive().raw_media_payloads()), (std::vector<std::string>{"img", "vid"}));
  EXPECT_EQ(ids(archive().raw_video_payloads()), std::vector<std::string>{"vid"});
  EXPECT_EQ(ids(archive().raw_unsupported_payloads()), std::vector<std::string>{"msg"});
  EXPECT_EQ(ids(archive().raw_interactive_payloads()), (std::vector<std::string>{"ia", "im"}));
  EXPECT_EQ(archive().raw_video_payloads()->at(0).raw, std::vector<std::uint8_t>{2});
}

}  // namespace
}  // namespace velmora::archive
