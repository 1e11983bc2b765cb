// The voice bubble, album tiles and the preview rows: their texts and sizes as tables, and what clicks and
// visibility queue in a headless context with the program's fonts.
#include <gtest/gtest.h>

#include "velmora/ui/context_setup.h"
#include "velmora/ui/conversation/album.h"
#include "velmora/ui/conversation/preview_rows.h"
#include "velmora/ui/conversation/voice_bubble.h"
#include "velmora/ui/testing/screen.h"

namespace velmora::ui::conversation {
namespace {

namespace kind = content::kind;
namespace gui = platform::gui;
using testing::Screen;

TEST(VoiceTexts, SizesTimesAndSpeeds) {
  struct Size {
    std::uint64_t bytes;
    std::string_view text;
  };
  const Size sizes[] = {{999, "999 B"},        {1500, "1.5 KB"}, {1'023'999, "1000.0 KB"},
                        {1'024'000, "1.0 MB"}, {0, "0 B"},       {5'000'000'000'000, "4656.6 GB"}};
  for (const auto& c : sizes) EXPECT_EQ(attachment_size_text(c.bytes), c.text) << c.bytes;
  kind::Audio audio;
  audio.media.size = 999;
  VoiceBubbleInput in;
  in.audio = &audio;
  EXPECT_EQ(voice_time_text(in), "999 B");
  in.playback.duration = 61;
  EXPECT_EQ(voice_time_text(in), "1:01");
  audio.seconds = 600;
  EXPECT_EQ(voice_time_text(in), "10:00");
  in.playback.state = VoicePlayback::State::Playing;
  in.playback.position = 65.9;
  EXPECT_EQ(voice_time_text(in), "1:05");
  struct Speed {
    float from, to;
  };
  const Speed speeds[] = {{1, 1.5f}, {1.25f, 1.5f}, {1.5f, 2}, {1.75f, 2}, {2, 1}, {0.8f, 1}};
  for (const auto& c : speeds) EXPECT_EQ(next_voice_speed(c.from), c.to) << c.from;
  EXPECT_EQ(format_decimal_trimmed(1), "1x");
  EXPECT_EQ(format_decimal_trimmed(2), "2x");
  EXPECT_EQ(format_decimal_trimmed(1.5f), "1.5x");
  EXPECT_EQ(format_decimal_trimmed(1.25f), "1.25x");
  VoicePlayerView player{std::string("m1"), false, 1.5f, 1.0f};
  EXPECT_TRUE(speed_preparing(player, "m1"));
  EXPECT_FALSE(speed_preparing(player, "m2"));
  player.ended = true;
  EXPECT_FALSE(speed_preparing(player, "m1"));
  archive::ChatRow own;
  own.id = "c";
  own.voice_speed = 1.25f;
  EXPECT_EQ(std::get<app::action::SetChatVoiceSpeed>(voice_speed_action(&own, 2)).speed, 2.0f);
  EXPECT_EQ(std::get<app::action::SetVoiceSpeed>(voice_speed_action(nullptr, 2)).speed, 2.0f);
}

class MediaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setup_ui_context(s.ctx);
    s.ctx.set_accessibility_enabled(true);
    chat.id = "111@s.whatsapp.net";
    cx.chat = &chat;
    cx.palette = tandrel::theme::base_palette(tandrel::theme::PaletteBase::Light);
  }
  template <class F>
  std::vector<app::UiAction> click(F&& build, gui::Pos2 at) {
    actions.clear();
    s.frame(build, {gui::PointerMovedEvent{at}, gui::PointerButtonEvent{at, gui::PointerButton::Primary, true, {}}});
    s.frame(build, {gui::PointerButtonEvent{at, gui::PointerButton::Primary, false, {}}});
    return std::exchange(actions, {});
  }
  Screen s{{{0, 0}, {800, 600}}};
  archive::ChatRow chat;
  BubbleContext cx;
  std::vector<app::UiAction> actions;
};

TEST_F(MediaTest, VoiceBubbleDownloadsPlaysAndSeeks) {
  archive::StoredMessage m;
  m.chat = chat.id;
  m.id = "v1";
  kind::Audio audio;
  audio.voice_note = true;
  audio.seconds = 30;
  const std::vector<std::uint8_t> samples(64, 50);
  VoiceBubbleInput in;
  in.message = &m;
  in.audio = &audio;
  in.samples = samples;
  in.width = 300;
  gui::Rect time;
  auto build = [&](gui::Ui& ui) { time = voice_bubble(ui, cx, in, actions); };
  s.frame(build);
  // Received and not played: the dot widens the time line's rectangle.
  EXPECT_GT(time.width(), 0);
  auto download = click(build, {18, 18});
  ASSERT_EQ(download.size(), 1u);
  EXPECT_TRUE(std::get<app::action::DownloadAttachment>(download[0]).explicit_request);
  // Not on disk yet: the waveform takes no clicks.
  EXPECT_TRUE(click(build, {46 + 20, 15}).empty());
  audio.media.path = "/tmp/v1.opus";
  auto play = click(build, {18, 18});
  ASSERT_EQ(play.size(), 1u);
  EXPECT_EQ(std::get<app::action::ToggleVoicePlayback>(play[0]).path, "/tmp/v1.opus");
  // The waveform area is W - 46 - 54 = 200 points from x 46; its middle seeks to one half.
  auto seek = click(build, {46 + 100, 10});
  ASSERT_EQ(seek.size(), 1u);
  EXPECT_NEAR(std::get<app::action::SeekVoice>(seek[0]).fraction, 0.5f, 0.01f);
  // The speed chip: 44 points after the waveform and the spacing.
  auto speed = click(build, {46 + 200 + 10 + 22, 18});
  ASSERT_EQ(speed.size(), 1u);
  EXPECT_EQ(std::get<app::action::SetVoiceSpeed>(speed[0]).speed, 1.5f);
}

archive::StoredMessage photo(std::string id, std::uint64_t size = 1000) {
  archive::StoredMessage m;
  m.chat = "111@s.whatsapp.net";
  m.id = std::move(id);
  kind::Image i;
  i.media.size = size;
  m.content = i;
  return m;
}

TEST(AlbumGeometry, TilesCropsLabelsAndSources) {
  EXPECT_FLOAT_EQ(album_tile_size(200), 98.5f);
  EXPECT_FLOAT_EQ(album_tile_size(120), 80);
  EXPECT_FLOAT_EQ(album_tile_size(1000), 158.5f);
  const auto wide = square_crop_uv(1600, 900);
  EXPECT_NEAR(wide.min.x, 0.21875f, 1e-6);
  EXPECT_NEAR(wide.max.x, 0.78125f, 1e-6);
  EXPECT_EQ(wide.min.y, 0);
  const auto tall = square_crop_uv(900, 1600);
  EXPECT_NEAR(tall.min.y, 0.21875f, 1e-6);
  EXPECT_EQ(tall.min.x, 0);
  EXPECT_EQ(thumbnail_uri("a:b/c", "m1-album-0-1"), "bytes://thumb-abc-m1-album-0-1");
  const Texts en;
  auto p = photo("1");
  EXPECT_EQ(album_tile_label(en, p, {}), "Photo, Download");
  EXPECT_EQ(album_tile_label(en, p, {MediaDownload::State::Failed, "gone"}), "Photo, Failed: gone");
  p.content = kind::Video{};
  EXPECT_EQ(album_tile_label(en, p, {MediaDownload::State::Downloading, ""}), "Video, Downloading");
  std::get<kind::Video>(p.content).media.path = "/tmp/v.mp4";
  EXPECT_EQ(album_tile_label(en, p, {}), "Video, Open");
}

TEST_F(MediaTest, AlbumRowsDownloadOpenAndToggleMotion) {
  auto a = photo("a");
  auto b = photo("b", 80ull * 1024 * 1024);
  const archive::StoredMessage* row[] = {&a, &b};
  std::vector<AlbumTile> tiles;
  AlbumRowInput in;
  in.messages = row;
  in.tile = album_tile_size(200);
  auto build = [&](gui::Ui& ui) {
    tiles.clear();
    album_row(ui, cx, in, actions, tiles);
  };
  s.frame(build);
  ASSERT_EQ(tiles.size(), 2u);
  EXPECT_EQ(tiles[1].rect.min.x - tiles[0].rect.max.x, 3);
  // Only the small photo starts downloading by itself.
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(std::get<app::action::DownloadAttachment>(actions[0]).message_id, "a");
  EXPECT_FALSE(std::get<app::action::DownloadAttachment>(actions[0]).explicit_request);
  cx.downloads["a"] = {MediaDownload::State::Downloading, ""};
  auto big = click(build, tiles[1].rect.center());
  ASSERT_FALSE(big.empty());
  EXPECT_TRUE(std::get<app::action::DownloadAttachment>(big.back()).explicit_request);
  EXPECT_EQ(std::get<app::action::DownloadAttachment>(big.back()).message_id, "b");
  std::get<kind::Image>(a.content).media.path = "/tmp/a.jpg";
  std::get<kind::Image>(a.content).motion = content::Motion{};
  auto open = click(build, tiles[0].rect.center());
  ASSERT_FALSE(open.empty());
  EXPECT_EQ(std::get<app::action::OpenInViewer>(open.front()).path, "/tmp/a.jpg");
  auto motion = click(build, tiles[0].rect.min + gui::Vec2{20, 20});
  ASSERT_FALSE(motion.empty());
  EXPECT_TRUE(std::holds_alternative<app::action::ToggleMotionPhoto>(motion.front()));
  std::get<kind::Image>(a.content).media.path = "/tmp/a.pdf";
  auto other = click(build, tiles[0].rect.center());
  ASSERT_FALSE(other.empty());
  EXPECT_EQ(std::get<app::action::OpenFileExternally>(other.front()).path, "/tmp/a.pdf");
}

TEST_F(MediaTest, MotionClipThatCannotBeDecodedOpensOutside) {
  auto a = photo("a");
  std::get<kind::Image>(a.content).media.path = "/tmp/a.jpg";
  std::get<kind::Image>(a.content).motion = content::Motion{std::filesystem::path("/tmp/a.mp4")};
  cx.playing_motion = "a";
  const MotionFrames failing = [](gui::Ui&, const std::filesystem::path&, gui::Rect) {
    return std::optional<MotionFrame>(MotionFrame{MotionFrame::Kind::Failed, {}, {}});
  };
  const archive::StoredMessage* row[] = {&a};
  AlbumRowInput in;
  in.messages = row;
  in.tile = 100;
  in.frames = &failing;
  std::vector<AlbumTile> tiles;
  s.frame([&](gui::Ui& ui) { album_row(ui, cx, in, actions, tiles); });
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<app::action::ToggleMotionPhoto>(actions[0]));
  EXPECT_EQ(std::get<app::action::OpenFileExternally>(actions[1]).path, "/tmp/a.mp4");
}

TEST(PreviewRows, DetailColourAndCounts) {
  DocumentRow d;
  d.detail = "PDF · 2 MB";
  EXPECT_EQ(document_detail_text(d), "PDF · 2 MB");
  d.download = {MediaDownload::State::Failed, "Server refused"};
  EXPECT_EQ(document_detail_text(d), "Server refused. Click to retry.");
  EXPECT_EQ(quarter_colour(gui::Color32{200, 101, 2, 255}), (gui::Color32{50, 25, 1, 64}));
  const a11y::ReactionTally groups[] = {{"\U0001F44D", 2}, {"\u2764\uFE0F", 1}};
  EXPECT_EQ(reaction_count_labels(groups), (std::vector<std::string>{"\U0001F44D 2", "\u2764\uFE0F 1"}));
}

TEST_F(MediaTest, DocumentRowTextColumnNeverGoesBelowZero) {
  DocumentRow d;
  d.name = "report.pdf";
  d.detail = "PDF";
  for (float width : {300.0f, 50.0f}) {
    gui::Rect used;
    s.frame([&](gui::Ui& ui) {
      ui.allocate_ui_with_layout({width, 40}, gui::Layout::top_down(gui::Align::Min), [&](gui::Ui& inner) {
        document_row(inner, d);
        used = inner.min_rect();
      });
    });
    EXPECT_GE(used.width(), 54.0f) << width;  // the disc and the state icon are always there
  }
}

TEST_F(MediaTest, LinkPreviewIsExactlyItsWidth) {
  for (bool full : {false, true}) {
    LinkPreviewContent c;
    c.width = 260;
    c.site = "example.org";
    if (full) {
      c.title = "A title";
      c.description = "Some words about the page";
    }
    gui::Rect used;
    s.frame([&](gui::Ui& ui) {
      ui.allocate_ui_with_layout({400, 200}, gui::Layout::top_down(gui::Align::Min), [&](gui::Ui& inner) {
        link_preview_content(inner, cx.palette, c);
        used = inner.min_rect();
      });
    });
    EXPECT_FLOAT_EQ(used.width(), 260) << full;
  }
}

}  // namespace
}  // namespace velmora::ui::conversation
