// The gallery rendered in dark and light under Xvfb against committed references, and its accessibility
// tree dumped as JSON and checked.
#include "gallery.h"

#include <SDL.h>
#include <gtest/gtest.h>
#include <velmora_test/expected_matchers.h>

#include <filesystem>
#include <fstream>

#include "platform/gui/gl/gl_painter.h"
#include "platform/gui/testing/display_suite.h"
#include "platform/gui/testing/gl_window.h"
#include "platform/gui/testing/screenshot.h"
#include "platform/gui/testing/xvfb.h"

namespace platform::gui::gallery {
namespace {

constexpr std::array<uint32_t, 2> kSize{640, 480};

// Frames at a fixed time so the spinner and caret hold still.
FullOutput run_frames(Context& ctx, GalleryState& st, int frames, TexturesDelta& textures) {
  FullOutput out;
  for (int i = 0; i < frames; ++i) {
    RawInput raw;
    raw.screen_rect = Rect::from_min_size({0, 0}, {float(kSize[0]), float(kSize[1])});
    raw.time = 10.0;
    out = ctx.run(std::move(raw), [&](Context& c) { show_gallery(c, st); });
    textures.append(std::move(out.textures_delta));
  }
  return out;
}

class GalleryTest : public testing::DisplaySuite<::testing::TestWithParam<Theme>> {};

TEST_P(GalleryTest, RendersLikeTheReference) {
  ASSERT_NE(xvfb_, nullptr) << start_error_;
  auto window = testing::GlWindow::open(testing::GlFlavour::Gl32Core, int(kSize[0]), int(kSize[1]));
  ASSERT_TRUE(window.has_value()) << window.error();
  auto painter = gl::GlPainter::create_for_current_context();
  ASSERT_THAT(painter, velmora_test::IsOk());
  Context ctx;
  ctx.set_theme_preference(GetParam() == Theme::Dark ? ThemePreference::Dark : ThemePreference::Light);
  GalleryState st;
  TexturesDelta textures;
  FullOutput out = run_frames(ctx, st, 3, textures);
  auto prims = ctx.tessellate(std::move(out.shapes), out.pixels_per_point);
  (*painter)->clear(kSize, Color32::black());
  (*painter)->paint_and_update_textures(kSize, out.pixels_per_point, prims, textures);
  ColorImage shot = (*painter)->read_screen_rgba(kSize);
  std::string theme = GetParam() == Theme::Dark ? "dark" : "light";
  // The panels' fill shows the theme.
  Color32 panel = ctx.style_of(GetParam()).visuals.panel_fill;
  EXPECT_EQ(shot.at(630, 470), panel);
  auto cmp = testing::compare_with_reference(shot, "reference/gallery_" + theme + ".png", GUI_ARTIFACT_DIR,
                                             "gallery_" + theme);
  EXPECT_TRUE(cmp.matches) << cmp.message;
}

INSTANTIATE_TEST_SUITE_P(Themes, GalleryTest, ::testing::Values(Theme::Dark, Theme::Light),
                         [](const auto& info) { return info.param == Theme::Dark ? "dark" : "light"; });

const a11y::NodeInfo* find(const a11y::Tree& t, a11y::Role role, const std::string& label) {
  for (const auto& [id, n] : t.nodes) {
    if (n.role == role && n.label == label) return &n;
  }
  return nullptr;
}

TEST(GalleryAccessibility, TreeHasRolesLabelsAndSetPositions) {
  Context ctx;
  ctx.set_accessibility_enabled(true);
  GalleryState st;
  TexturesDelta textures;
  FullOutput out = run_frames(ctx, st, 2, textures);
  ASSERT_TRUE(out.platform_output.accessibility_tree.has_value());
  const a11y::Tree& tree = *out.platform_output.accessibility_tree;
  struct Want {
    a11y::Role role;
    const char* label;
  } wants[] = {
      {a11y::Role::Button, "Click me"}, {a11y::Role::Checkbox, "Enabled"},   {a11y::Role::RadioButton, "Medium"},
      {a11y::Role::Slider, "Volume"},   {a11y::Role::TextEdit, "Your name"}, {a11y::Role::ComboBox, ""},
      {a11y::Role::Link, "A link"},     {a11y::Role::Image, "Picture"},      {a11y::Role::Button, "Disabled"},
      {a11y::Role::List, "Chats"},      {a11y::Role::ListItem, "Chat 3"},    {a11y::Role::Label, "Widget gallery"},
  };
  for (const auto& w : wants)
    EXPECT_NE(find(tree, w.role, w.label), nullptr) << a11y::role_name(w.role) << " " << w.label;
  EXPECT_EQ(find(tree, a11y::Role::Checkbox, "Enabled")->selected, a11y::Selected::Yes);
  EXPECT_EQ(find(tree, a11y::Role::RadioButton, "Medium")->selected, a11y::Selected::Yes);
  EXPECT_EQ(find(tree, a11y::Role::RadioButton, "Small")->selected, a11y::Selected::No);
  EXPECT_EQ(find(tree, a11y::Role::Slider, "Volume")->value, "42");
  EXPECT_FALSE(find(tree, a11y::Role::Button, "Disabled")->enabled);
  EXPECT_EQ(find(tree, a11y::Role::ComboBox, "")->value, "Teal");
  const a11y::NodeInfo* third = find(tree, a11y::Role::ListItem, "Chat 3");
  EXPECT_EQ(third->position_in_set, 3u);
  EXPECT_EQ(third->size_of_set, 30u);
  EXPECT_EQ(third->selected, a11y::Selected::Yes);
  // List items sit under their list; only the visible rows are in the tree.
  auto items = tree.children_of(list_id());
  EXPECT_GE(items.size(), 5u);
  EXPECT_LT(items.size(), 30u);

  std::string json = tree.to_json();
  std::filesystem::create_directories(GUI_ARTIFACT_DIR);
  std::ofstream(std::filesystem::path(GUI_ARTIFACT_DIR) / "gallery_tree.json") << json;
  for (const char* s :
       {"\"role\":\"window\"", "\"role\":\"button\",\"label\":\"Click me\"",
        "\"role\":\"list_item\",\"label\":\"Chat 3\"", "\"position_in_set\":3,\"size_of_set\":30",
        "\"actions\":[\"Archive\",\"Mute\"]", "\"role\":\"text_edit\",\"label\":\"Your name\",\"value\":\"Ada\""}) {
    EXPECT_NE(json.find(s), std::string::npos) << s;
  }
  EXPECT_EQ(json.find("hunter2"), std::string::npos) << "passwords are masked";
}

}  // namespace
}  // namespace platform::gui::gallery
