#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "velmora/state/clock.h"
#include "velmora/state/media_viewer.h"

namespace velmora::state {
namespace {

TEST(MediaViewer, ZoomStaysWithinItsLimitsAndNeverMovesTheWrongWay) {
  MediaViewerState v;
  v.open_path("/a.jpg", "c");
  for (float expected : {2.0f, 4.0f, 4.0f}) {
    EXPECT_TRUE(v.zoom_by(2.0f));
    EXPECT_FLOAT_EQ(v.current_zoom(), expected);
  }
  v.zoom[0] = 0.3f;
  EXPECT_TRUE(v.zoom_by(0.5f));
  EXPECT_FLOAT_EQ(v.current_zoom(), 0.25f);
  EXPECT_TRUE(v.zoom_by(0.5f));
  EXPECT_FLOAT_EQ(v.current_zoom(), 0.25f);
  v.zoom[0] = 5.0f;
  EXPECT_TRUE(v.zoom_by(1.5f));
  EXPECT_FLOAT_EQ(v.current_zoom(), 5.0f);
  for (float bad : {0.0f, -1.0f, std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
    EXPECT_FALSE(v.zoom_by(bad)) << bad;
  }
  v.open_message_item("/b.jpg", "c", "m1");
  EXPECT_EQ(v.zoom_mode, 1);
  EXPECT_FLOAT_EQ(v.zoom[0], 1.0f);
}

TEST(MediaViewer, FindsItsItemAndTellsVideos) {
  const std::vector<MediaListEntry> list = {{0, "", "c", true}, {1, "m1", "d", true}, {1, "m1", "c", false}};
  MediaViewerState v;
  v.open_message_item("/p.mp4", "c", "m1");
  EXPECT_EQ(v.index_in(list), 2u);
  EXPECT_FALSE(v.is_video(list));  // the list's flag wins over the name
  v.clip = "/clip.mp4";
  EXPECT_TRUE(v.is_video(list));
  v.open_path("/p.jpg", "c");
  EXPECT_EQ(v.index_in(list), 0u);
  EXPECT_TRUE(v.is_video(list));
  v.open_path("/x/clip.MP4", "elsewhere");
  EXPECT_EQ(v.index_in(list), std::nullopt);
  EXPECT_TRUE(v.is_video(list));
  v.open_path("/x/photo.jpeg", "elsewhere");
  EXPECT_FALSE(v.is_video(list));
}

TEST(Clock, FormatsTellTwelveFromTwentyFourHours) {
  struct Case {
    std::string_view format;
    bool twelve;
  };
  const Case cases[] = {{"h:mm:ss tt", true}, {"HH:mm:ss", false}, {"H'h'mm", false}, {"K:mm", true}, {"%H:%M", false},
                        {"%I:%M %p", true},   {"%r", true},        {"%l:%M", true},   {"", false}};
  for (const auto& c : cases) EXPECT_EQ(clock_format_is_12_hour(c.format), c.twelve) << c.format;
  bool a = false, b = true;
  std::thread t([&] { a = uses_12_hour_clock(); });
  b = uses_12_hour_clock();
  t.join();
  EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace velmora::state

#include "velmora/state/privacy_texts.h"

namespace velmora::state {
namespace {

TEST(PrivacyTexts, LabelsAndBlockSentences) {
  EXPECT_EQ(privacy_category_label(PrivacyCategory::ProfilePhoto, settings::Language::En), "Profile photo");
  EXPECT_EQ(privacy_category_label(PrivacyCategory::Calls, settings::Language::De), "Calls");
  EXPECT_EQ(block_change_error_text(true, settings::Language::En),
            "Could not change this contact's block. Try again, or use WhatsApp on your phone.");
  EXPECT_EQ(block_change_error_text(false, settings::Language::En),
            "Connect to WhatsApp to block or unblock contacts.");
}

}  // namespace
}  // namespace velmora::state
