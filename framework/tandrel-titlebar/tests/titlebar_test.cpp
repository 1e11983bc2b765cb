#include "tandrel/titlebar/titlebar.h"

#include <gtest/gtest.h>

#include <variant>

#include "platform/gui/layout/containers.h"
#include "platform/gui/widgets/widgets.h"

namespace tandrel::titlebar {
namespace {

namespace gui = platform::gui;
namespace vc = gui::viewport_command;
using D = gui::ResizeDirection;

constexpr float kW = 800, kH = 600;

struct Frame {
  std::vector<gui::ViewportCommand> commands;
  gui::CursorIcon cursor = gui::CursorIcon::Default;
  std::optional<gui::a11y::Tree> tree;
};

// A window root as the application draws it: a header strip with a button inside, the caption buttons
// and the resize zones.
struct Window {
  gui::Context ctx;
  bool maximized = false, fullscreen = false;
  gui::Rect inner_button = gui::Rect::from_min_size({100, 20}, {60, 20});
  int inner_clicks = 0;

  Window() {
    ctx.set_accessibility_enabled(true);
    IconLoader::install(*gui::image_loader(ctx));
  }

  Frame frame(double time, std::vector<gui::Event> events = {}) {
    gui::RawInput raw;
    raw.time = time;
    raw.screen_rect = gui::Rect::from_min_size({0, 0}, {kW, kH});
    raw.viewport_mut().maximized = maximized;
    raw.viewport_mut().fullscreen = fullscreen;
    raw.events = std::move(events);
    gui::FullOutput out = ctx.run(std::move(raw), [&](gui::Context& c) {
      gui::central_panel(c, [&](gui::Ui& ui) {
        drag_region(ui, gui::Rect::from_min_size({0, 0}, {kW, 60}));
        if (ui.interact(inner_button, gui::Id::make("inner"), gui::Sense::click_only()).clicked) ++inner_clicks;
      });
      gui::Ui root(c, gui::LayerId::background(), gui::Id::make("root"), c.screen_rect(), c.screen_rect());
      caption_buttons(root, {}, {});
      resize_borders(root);
    });
    return {std::move(out.root().commands), out.platform_output.cursor_icon,
            std::move(out.platform_output.accessibility_tree)};
  }
};

gui::Event press(gui::Pos2 p, bool down) { return gui::PointerButtonEvent{p, gui::PointerButton::Primary, down, {}}; }
gui::Event move(gui::Pos2 p) { return gui::PointerMovedEvent{p}; }

template <typename T>
int count(const Frame& f) {
  int n = 0;
  for (const auto& c : f.commands) n += std::holds_alternative<T>(c);
  return n;
}

class TitleBar : public ::testing::Test {
 protected:
  void SetUp() override { set_enabled(true); }
  void TearDown() override { set_enabled(false); }
};

TEST(TitleBarLayout, ButtonsIconsAndTheLoader) {
  EXPECT_TRUE(button_layout().left.empty());
  EXPECT_EQ(button_layout().right,
            (std::vector{CaptionButton::Minimize, CaptionButton::MaximizeRestore, CaptionButton::Close}));
  std::size_t bytes = 0;
  for (Icon i : {Icon::Minus, Icon::Square, Icon::Copy, Icon::X}) {
    auto svg = IconLoader::load(icon_uri(i));
    ASSERT_TRUE(svg.has_value()) << icon_uri(i);
    bytes += svg->size();
    const std::string_view text(reinterpret_cast<const char*>(svg->data()), svg->size());
    EXPECT_NE(text.find(R"(viewBox="0 0 24 24")"), std::string_view::npos);
    EXPECT_NE(text.find(R"(stroke="#ffffff")"), std::string_view::npos);
  }
  EXPECT_EQ(bytes, IconLoader::kByteSize);
  EXPECT_EQ(icon_uri(Icon::Minus), "bytes://tandrel-titlebar-lucide-minus.svg");
  EXPECT_FALSE(IconLoader::load("bytes://tandrel-titlebar-lucide-minus.png").has_value());
  EXPECT_FALSE(IconLoader::load("bytes://tandrel-titlebar-lucide-minus.svg ").has_value());
  EXPECT_EQ(IconLoader::kId, "tandrel_icons::Loader<tandrel_titlebar::Icon>");
  // The toolkit decodes them.
  gui::image::ImageLoader loader;
  IconLoader::install(loader);
  auto image = loader.load(std::string(icon_uri(Icon::X)), std::array<uint32_t, 2>{14, 14});
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ((*image)->size, (std::array<size_t, 2>{14, 14}));
}

TEST(TitleBarLayout, ResizeZonesAlongTheEdgesReachFurtherAtTheCorners) {
  const gui::Rect content = gui::Rect::from_min_size({0, 0}, {kW, kH});
  struct Row {
    gui::Pos2 at;
    std::optional<D> direction;
  };
  const Row rows[] = {
      {{kW - 3, 8}, D::NorthEast}, {{kW - 3, 12}, D::East},       {{400, 2}, D::North},
      {{400, kH - 4}, D::South},   {{2, 300}, D::West},           {{kW - 5, 300}, D::East},
      {{8, 3}, D::NorthWest},      {{9, kH - 2}, D::SouthWest},   {{kW - 10, kH - 1}, D::SouthEast},
      {{400, 300}, std::nullopt},  {{kW - 6, 300}, std::nullopt}, {{kW + 1, 300}, std::nullopt},
      {{12, 3}, D::North},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(resize_direction(row.at, content), row.direction) << row.at.x << "," << row.at.y;
  }
}

TEST_F(TitleBar, OffItDoesNothing) {
  set_enabled(false);
  Window w;
  w.frame(1);
  const Frame f = w.frame(1.1, {move({kW - 2, 300}), press({kW - 2, 300}, true)});
  EXPECT_TRUE(f.commands.empty());
  EXPECT_EQ(f.cursor, gui::CursorIcon::Default);
  EXPECT_EQ(caption_insets(w.ctx), (std::pair{0.0f, 0.0f}));
  EXPECT_EQ(hit_test(w.ctx, {300, 30}), WindowHit::Normal);
  EXPECT_EQ(hit_test(w.ctx, {kW - 1, 300}), WindowHit::Normal);
}

TEST_F(TitleBar, TheHitTestTableOfAPress) {
  Window w;
  w.frame(1);
  w.frame(1.02);
  EXPECT_EQ(caption_insets(w.ctx), (std::pair{0.0f, 113.0f}));
  struct Row {
    gui::Pos2 at;
    WindowHit hit;
  };
  const Row rows[] = {
      {{300, 30}, WindowHit::Drag},
      {{130, 30}, WindowHit::Normal},                  // the button inside the strip
      {{kW - 5 - 18, 14 + 18}, WindowHit::Normal},     // the close button
      {{kW - 5 - 36 * 3 + 1, 15}, WindowHit::Normal},  // the minimise button's top-left corner
      {{kW - 5 - 36 * 3 - 1, 15}, WindowHit::Drag},
      {{300, 300}, WindowHit::Normal},
      {{400, 2}, WindowHit::ResizeTop},
      {{400, kH - 2}, WindowHit::ResizeBottom},
      {{2, 300}, WindowHit::ResizeLeft},
      {{kW - 2, 300}, WindowHit::ResizeRight},
      {{3, 3}, WindowHit::ResizeTopLeft},
      {{kW - 3, 8}, WindowHit::ResizeTopRight},
      {{3, kH - 3}, WindowHit::ResizeBottomLeft},
      {{kW - 3, kH - 3}, WindowHit::ResizeBottomRight},
  };
  for (const Row& row : rows) EXPECT_EQ(hit_test(w.ctx, row.at), row.hit) << row.at.x << "," << row.at.y;

  // Maximised, the edges are the strip or the content; full screen, nothing is special.
  w.maximized = true;
  w.frame(1.04);
  EXPECT_EQ(hit_test(w.ctx, {400, 2}), WindowHit::Drag);
  EXPECT_EQ(hit_test(w.ctx, {kW - 2, 300}), WindowHit::Normal);
  w.maximized = false;
  w.fullscreen = true;
  w.frame(1.06);
  EXPECT_EQ(hit_test(w.ctx, {300, 30}), WindowHit::Normal);
  EXPECT_EQ(hit_test(w.ctx, {400, 2}), WindowHit::Normal);
}

TEST_F(TitleBar, ResizeZonesSetThePointerAndBeginTheResize) {
  Window w;
  w.frame(1);
  Frame f = w.frame(1.02, {move({kW - 3, 8})});
  EXPECT_EQ(f.cursor, gui::CursorIcon::ResizeNeSw);
  EXPECT_TRUE(f.commands.empty());
  f = w.frame(1.04, {press({kW - 3, 8}, true)});
  ASSERT_EQ(count<vc::BeginResize>(f), 1);
  EXPECT_EQ(std::get<vc::BeginResize>(f.commands[0]).direction, D::NorthEast);
  w.frame(1.05, {press({kW - 3, 8}, false)});
  f = w.frame(1.06, {move({400, kH - 1})});
  EXPECT_EQ(f.cursor, gui::CursorIcon::ResizeVertical);
  w.maximized = true;
  f = w.frame(1.08, {press({400, kH - 1}, true)});
  EXPECT_EQ(count<vc::BeginResize>(f), 0);
}

TEST_F(TitleBar, CaptionButtonsFollowTheWindowState) {
  Window w;
  w.frame(1);
  Frame f = w.frame(1.02);
  auto labelled = [](const Frame& fr, const std::string& label) {
    if (!fr.tree) return false;
    for (const auto& [id, n] : fr.tree->nodes) {
      if (n.role == gui::a11y::Role::Button && n.label == label) return true;
    }
    return false;
  };
  EXPECT_TRUE(labelled(f, "Maximize"));
  EXPECT_FALSE(labelled(f, "Restore"));
  const gui::Pos2 maximize{kW - 5 - 36 - 18, 14 + 18};
  w.frame(1.04, {move(maximize), press(maximize, true)});
  f = w.frame(1.06, {press(maximize, false)});
  ASSERT_EQ(count<vc::Maximized>(f), 1);
  EXPECT_TRUE(std::get<vc::Maximized>(f.commands[0]).value);
  w.maximized = true;
  f = w.frame(1.5);
  EXPECT_TRUE(labelled(f, "Restore"));
  w.frame(1.52, {press(maximize, true)});
  f = w.frame(1.54, {press(maximize, false)});
  ASSERT_EQ(count<vc::Maximized>(f), 1);
  EXPECT_FALSE(std::get<vc::Maximized>(f.commands[0]).value);
  const gui::Pos2 close{kW - 5 - 18, 14 + 18};
  w.frame(2.0, {move(close), press(close, true)});
  EXPECT_EQ(count<vc::Close>(w.frame(2.02, {press(close, false)})), 1);
  // Full screen: no buttons.
  w.fullscreen = true;
  f = w.frame(3.0);
  EXPECT_FALSE(labelled(f, "Restore"));
  EXPECT_FALSE(labelled(f, "Close"));
}

TEST_F(TitleBar, TheStripDragsAndADoubleClickTogglesMaximiseWithoutADrag) {
  Window w;
  w.frame(1);
  Frame f = w.frame(1.02, {move({300, 30}), press({300, 30}, true)});
  f = w.frame(1.04, {move({330, 40})});
  EXPECT_EQ(count<vc::StartDrag>(f), 1);
  w.frame(1.06, {press({330, 40}, false)});

  int toggles = 0, drags = 0;
  for (auto [t, down] : {std::pair{2.0, true}, {2.05, false}, {2.1, true}, {2.15, false}}) {
    f = w.frame(t, {press({300, 30}, down)});
    toggles += count<vc::Maximized>(f);
    drags += count<vc::StartDrag>(f);
  }
  EXPECT_EQ(toggles, 1);
  EXPECT_EQ(drags, 0);
  // The button inside the strip still takes its clicks.
  w.frame(3.0, {move({130, 30}), press({130, 30}, true)});
  w.frame(3.02, {press({130, 30}, false)});
  EXPECT_EQ(w.inner_clicks, 1);
}

}  // namespace
}  // namespace tandrel::titlebar
