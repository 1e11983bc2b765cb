// A real window on a private X server: xdotool's Tab and Shift+Tab walk the registered primary controls in
// slot order, the focused filled button shows its ring in the window's pixels, a click turns the ring off,
// and the round button's icon, rasterised from its SVG, shows in its disc.
#include <SDL.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "palettes.h"
#include "platform/gui/shell/shell.h"
#include "platform/gui/testing/xvfb.h"
#include "velmora/ui/buttons.h"
#include "velmora/ui/context_setup.h"
#include "velmora/ui/focus.h"
#include "velmora/ui/style.h"

namespace velmora::ui {
namespace {

using namespace std::chrono_literals;
namespace gui = platform::gui;
using gui::testing::run_command;

struct FocusWindow : gui::shell::App {
  const Palette palette = testing::dark_palette();
  std::mutex mu;
  std::map<std::string, gui::Rect> rects;
  std::optional<std::string> focused;
  std::shared_ptr<const gui::ColorImage> shot;
  std::atomic<std::uint64_t> shots_wanted{0}, frames{0};
  std::atomic<bool> done{false}, navigating{false};
  bool set_up = false;

  void update(gui::Context& ctx) override {
    if (!set_up) {
      setup_ui_context(ctx);
      apply_palette_style(ctx, palette);
      set_up = true;
    }
    update_keyboard_navigation(ctx);
    capture_tab(ctx, true);
    auto image = ctx.input_mut([](gui::InputState& in) {
      std::shared_ptr<const gui::ColorImage> got;
      for (const auto& e : in.events())
        if (const auto* s = std::get_if<gui::ScreenshotEvent>(&e)) got = s->image;
      return got;
    });
    const gui::Rect screen = ctx.screen_rect();
    gui::Ui ui(ctx, gui::LayerId::background(), gui::Id::make("root"), screen, screen);
    ui.painter().rect_filled(screen, {}, palette.window);
    gui::Ui column = ui.child_ui({{40, 40}, {600, 440}}, gui::Layout::top_down(gui::Align::Min));
    std::map<std::string, gui::Response> seen;
    seen["continue"] =
        reveal_focused_tab_control(primary_button(column, palette, "Continue", true), FocusSlot::of(5, 1));
    seen["chats"] = reveal_focused_tab_control(text_button(column, palette, theme::Icon::MessageCircle, "Chats", false),
                                               FocusSlot::of(3));
    seen["send"] = reveal_focused_tab_control(round_icon_button(column, theme::Icon::Send, 48, palette.accent,
                                                                palette.accent_hover, palette.on_accent, "Send"),
                                              FocusSlot::of(25));
    resolve_tab(ctx, true);
    paint_focus_ring(palette, ui);
    navigating = keyboard_navigation_flag(ctx);
    {
      std::lock_guard lock(mu);
      rects.clear();
      focused.reset();
      for (auto& [name, r] : seen) {
        rects[name] = r.rect;
        if (ctx.has_focus(r.id)) focused = name;
      }
      if (image) shot = image;
    }
    if (shots_wanted > 0) {
      --shots_wanted;
      ctx.send_viewport_cmd(gui::viewport_command::Screenshot{1});
    }
    ++frames;
    ctx.request_repaint_after(gui::Duration(0.05));
    if (done) ctx.send_viewport_cmd(gui::viewport_command::Close{});
  }
};

TEST(FocusWindow, TabWalksTheSlotsAndTheRingShowsOnScreen) {
  auto xvfb = gui::testing::XvfbServer::start();
  ASSERT_TRUE(xvfb.has_value()) << xvfb.error();
  ASSERT_FALSE(run_command("command -v xdotool").empty()) << "xdotool is missing (scripts/packages/gui.txt)";
  gui::shell::NativeOptions options;
  options.title = "Velmora focus";
  options.inner_size = {640, 480};
  options.vsync = false;
  auto sh = gui::shell::Shell::create(options);
  ASSERT_TRUE(sh.has_value()) << gui::shell::message(sh.error());
  FocusWindow app;
  std::vector<std::string> walk;
  std::shared_ptr<const gui::ColorImage> ringed, plain;
  gui::Rect cont, send;
  std::string failure;
  std::thread driver([&] {
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    auto wait_for = [&](auto&& cond) {
      while (!cond() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
      return cond();
    };
    auto focus_is = [&](const char* name) {
      return [&app, name] {
        std::lock_guard lock(app.mu);
        return app.focused == std::optional<std::string>(name);
      };
    };
    auto take_shot = [&] {
      {
        std::lock_guard lock(app.mu);
        app.shot.reset();
      }
      app.shots_wanted = 1;
      wait_for([&] {
        std::lock_guard lock(app.mu);
        return app.shot != nullptr;
      });
      std::lock_guard lock(app.mu);
      return app.shot;
    };
    if (!wait_for([&] { return app.frames > 3; })) failure = "the window drew no frames";
    const std::string win =
        failure.empty() ? run_command("xdotool search --sync --name 'Velmora focus' | head -1") : "";
    if (failure.empty() && win.empty()) failure = "xdotool found no window";
    if (failure.empty()) {
      run_command("xdotool windowfocus --sync " + win);
      // Slots: chats 3, continue (5, 1), send 25; the layout order is continue, chats, send.
      const std::pair<const char*, const char*> steps[] = {
          {"Tab", "chats"},      {"Tab", "continue"},       {"Tab", "send"},        {"Tab", "chats"},
          {"shift+Tab", "send"}, {"shift+Tab", "continue"}, {"shift+Tab", "chats"}, {"Tab", "continue"}};
      for (auto [key, want] : steps) {
        run_command("xdotool key --window " + win + " " + key);
        if (!wait_for(focus_is(want))) {
          failure += std::string(" after ") + key + " focus is not on " + want + ";";
          break;
        }
        walk.push_back(want);
      }
      ringed = take_shot();
      {
        std::lock_guard lock(app.mu);
        cont = app.rects["continue"];
        send = app.rects["send"];
      }
      // A click on the empty window: the ring goes until the next navigation key.
      run_command("xdotool mousemove --window " + win + " 600 460 click 1");
      if (!wait_for([&] { return !app.navigating.load(); })) failure += " the click left keyboard navigation on;";
      plain = take_shot();
    }
    app.done = true;
    (*sh)->wake();
  });
  (*sh)->run(app);
  driver.join();
  ASSERT_TRUE(failure.empty()) << failure;
  EXPECT_EQ(walk.size(), 8u);
  ASSERT_NE(ringed, nullptr);
  ASSERT_NE(plain, nullptr);
  // The ring is a 1-point on_accent outline inside the accent pill: its top row darkens.
  const auto x = std::size_t(cont.center().x), y = std::size_t(cont.min.y);
  const int with_ring = ringed->at(x, y).g, without = plain->at(x, y + 1).g;
  EXPECT_LT(with_ring + 50, without) << "ring row green " << with_ring << ", pill green " << without;
  EXPECT_GT(without, 120) << "the pill is accent-filled";
  // The paper plane is drawn in on_accent over the accent disc.
  std::size_t icon_pixels = 0;
  const gui::Rect icon = gui::Rect::from_center_size(send.center(), {20, 20});
  for (auto py = std::size_t(icon.min.y); py < std::size_t(icon.max.y); ++py)
    for (auto px = std::size_t(icon.min.x); px < std::size_t(icon.max.x); ++px)
      if (plain->at(px, py).g < 90) ++icon_pixels;
  EXPECT_GT(icon_pixels, 20u) << "the Send icon shows in its disc";
  sh->reset();
  SDL_Quit();
}

}  // namespace
}  // namespace velmora::ui
