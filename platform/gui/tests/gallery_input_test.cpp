// Real input: the gallery runs in the shell's SDL window on a private Xvfb while xdotool clicks its button,
// types into its name field and turns the wheel over its list.
#include <SDL.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "gallery.h"
#include "platform/gui/shell/shell.h"
#include "platform/gui/testing/xvfb.h"

namespace platform::gui::gallery {
namespace {

using namespace std::chrono_literals;

using platform::gui::testing::run_command;

struct GalleryApp : shell::App {
  GalleryState state;
  std::atomic<bool> done{false};
  std::atomic<uint64_t> frames{0};
  void update(Context& ctx) override {
    show_gallery(ctx, state);
    ++frames;
    ctx.request_repaint_after(Duration(0.05));
    if (done) ctx.send_viewport_cmd(viewport_command::Close{});
  }
};

TEST(GalleryInput, XdotoolClicksTypesAndScrolls) {
  auto xvfb = testing::XvfbServer::start();
  ASSERT_TRUE(xvfb.has_value()) << xvfb.error();
  ASSERT_FALSE(run_command("command -v xdotool").empty()) << "xdotool is missing (scripts/packages/gui.txt)";
  shell::NativeOptions options;
  options.title = "Velmora gallery";
  options.inner_size = {640, 480};
  options.vsync = false;
  auto sh = shell::Shell::create(options);
  ASSERT_TRUE(sh.has_value()) << shell::message(sh.error());
  GalleryApp app;
  std::string failure;
  std::thread driver([&] {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    auto wait_for = [&](auto&& cond) {
      while (!cond() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
      return cond();
    };
    if (!wait_for([&] { return app.frames > 3; })) failure = "the window drew no frames";
    std::string win = failure.empty() ? run_command("xdotool search --sync --name 'Velmora gallery' | head -1") : "";
    if (failure.empty() && win.empty()) failure = "xdotool found no window";
    if (failure.empty()) {
      run_command("xdotool windowfocus " + win);
      Rect button, name, list;
      {
        std::lock_guard lock(app.state.mu);
        button = app.state.button_rect;
        name = app.state.name_rect;
        list = app.state.list_rect;
      }
      auto at = [&](Pos2 p) { return std::to_string(int(p.x)) + " " + std::to_string(int(p.y)); };
      run_command("xdotool mousemove --window " + win + " " + at(button.center()) + " click 1");
      if (!wait_for([&] { return app.state.clicks >= 1; })) failure = "the click did not reach the button";
      run_command("xdotool mousemove --window " + win + " " + at({name.max.x - 4, name.center().y}) + " click 1");
      std::this_thread::sleep_for(200ms);
      run_command("xdotool type --delay 30 xyz");
      if (!wait_for([&] {
            std::lock_guard lock(app.state.mu);
            return app.state.name == "Adaxyz";
          })) {
        failure += " typing did not reach the field";
      }
      run_command("xdotool mousemove --window " + win + " " + at(list.center()) + " click 5 click 5 click 5");
      if (!wait_for([&] {
            std::lock_guard lock(app.state.mu);
            return app.state.list_offset > 0;
          })) {
        failure += " the wheel did not scroll the list";
      }
    }
    app.done = true;
    (*sh)->wake();
  });
  (*sh)->run(app);
  driver.join();
  EXPECT_TRUE(failure.empty()) << failure;
  EXPECT_GE(app.state.clicks, 1);
  EXPECT_EQ(app.state.name, "Adaxyz");
  EXPECT_GT(app.state.list_offset, 0.0f);
  sh->reset();
  SDL_Quit();
}

}  // namespace
}  // namespace platform::gui::gallery
