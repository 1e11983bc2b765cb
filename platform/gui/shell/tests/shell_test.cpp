#include "platform/gui/shell/shell.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "platform/gui/testing/xvfb.h"

namespace platform::gui::shell {
namespace {

using namespace std::chrono_literals;
using platform::gui::testing::XvfbServer;

// An app whose frames are scripted: frame n runs steps[n], which returns true to close the window.
struct ScriptedApp : App {
  std::vector<std::function<bool(Context&)>> steps;
  size_t frame = 0;
  int logic_calls = 0;
  int close_requests = 0;
  int refuse_closes = 0;
  std::vector<std::string> order;
  void logic(Context&) override {
    ++logic_calls;
    order.push_back("logic");
  }
  void update(Context& ctx) override {
    order.push_back("update");
    size_t i = frame++;
    if (i < steps.size() && steps[i](ctx)) ctx.send_viewport_cmd(viewport_command::Close{});
    if (i >= steps.size()) ctx.send_viewport_cmd(viewport_command::Close{});
  }
  bool on_close_requested(Context&) override {
    ++close_requests;
    return close_requests > refuse_closes;
  }
};

NativeOptions small_hidden_window() {
  NativeOptions options;
  options.inner_size = {200, 120};
  options.hidden = true;
  options.vsync = false;
  return options;
}

class ShellTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto x = XvfbServer::start();
    if (x) xvfb_ = std::move(*x);
  }
  static void TearDownTestSuite() {
    SDL_Quit();  // also shuts SDL's D-Bus connection, so its buffers are not reported as leaks
    xvfb_.reset();
  }
  void SetUp() override {
    ASSERT_NE(xvfb_, nullptr);
    auto s = Shell::create(small_hidden_window());
    ASSERT_TRUE(s.has_value()) << message(s.error());
    shell_ = std::move(*s);
  }
  void TearDown() override { shell_.reset(); }

  static inline std::unique_ptr<XvfbServer> xvfb_;
  std::unique_ptr<Shell> shell_;
};

TEST_F(ShellTest, RepaintRequestsDriveFramesUntilClose) {
  ScriptedApp app;
  for (int i = 0; i < 4; ++i) {
    app.steps.push_back([](Context& c) {
      c.request_repaint();
      return false;
    });
  }
  app.steps.push_back([](Context&) { return true; });
  shell_->run(app);
  EXPECT_EQ(app.frame, 5u);
  EXPECT_EQ(shell_->stats().frames, 5u);
  EXPECT_EQ(app.logic_calls, 5);
  EXPECT_EQ(app.order[0], "logic");  // app logic runs before the UI pass
  EXPECT_EQ(app.order[1], "update");
  EXPECT_STREQ(shell_->shader_version(), "#version 140");
}

TEST_F(ShellTest, RepaintDeadlineWakesTheIdleLoop) {
  ScriptedApp app;
  app.steps.push_back([](Context& c) {
    c.request_repaint_after(20ms);
    return false;
  });
  app.steps.push_back([](Context&) { return true; });
  shell_->run(app);
  EXPECT_EQ(app.frame, 2u);
}

TEST_F(ShellTest, WakeFromAnotherThreadRunsAFrame) {
  ScriptedApp app;
  std::thread waker;
  app.steps.push_back([&](Context& c) {
    // No repaint asked for: only the wake-up can bring the next frame, and until then the loop must
    // block, not poll.
    waker = std::thread([&c] {
      std::this_thread::sleep_for(300ms);
      c.request_repaint();
    });
    return false;
  });
  app.steps.push_back([](Context&) { return true; });
  shell_->run(app);
  waker.join();
  EXPECT_EQ(app.frame, 2u);
  EXPECT_GE(shell_->stats().wakeups, 1u);
  // One sleep for the wait, and perhaps one for a window-manager event; a polling loop makes thousands.
  EXPECT_LE(shell_->stats().waits, 4u);
}

TEST_F(ShellTest, ScreenshotArrivesWithTheNextInput) {
  ScriptedApp app;
  std::shared_ptr<const ColorImage> shot;
  uint64_t user_data = 0;
  app.steps.push_back([](Context& c) {
    c.layer_painter(LayerId::background()).rect_filled({{0, 0}, {200, 120}}, {}, Color32::from_rgb(10, 200, 30));
    c.send_viewport_cmd(viewport_command::Screenshot{7});
    return false;
  });
  app.steps.push_back([&](Context& c) {
    c.input_mut([&](InputState& in) {
      for (const auto& e : in.events()) {
        if (const auto* s = std::get_if<ScreenshotEvent>(&e)) {
          shot = s->image;
          user_data = s->user_data;
        }
      }
    });
    return true;
  });
  shell_->run(app);
  ASSERT_NE(shot, nullptr);
  EXPECT_EQ(user_data, 7u);
  EXPECT_EQ(shot->size, (std::array<size_t, 2>{200, 120}));
  EXPECT_EQ(shot->at(100, 60), Color32::from_rgb(10, 200, 30));
}

// The screenshot this frame's input carries, if any.
std::shared_ptr<const ColorImage> screenshot_in(Context& c) {
  std::shared_ptr<const ColorImage> shot;
  c.input_mut([&](InputState& in) {
    for (const auto& e : in.events()) {
      if (const auto* s = std::get_if<ScreenshotEvent>(&e)) shot = s->image;
    }
  });
  return shot;
}

// Paints a shallow horizontal gradient and returns the screenshot of that frame.
std::shared_ptr<const ColorImage> gradient_screenshot(Shell& shell) {
  ScriptedApp app;
  std::shared_ptr<const ColorImage> shot;
  app.steps.push_back([](Context& c) {
    Mesh m;
    m.colored_vertex({0, 0}, Color32::from_rgb(100, 100, 100));
    m.colored_vertex({200, 0}, Color32::from_rgb(106, 106, 106));
    m.colored_vertex({200, 120}, Color32::from_rgb(106, 106, 106));
    m.colored_vertex({0, 120}, Color32::from_rgb(100, 100, 100));
    m.add_triangle(0, 1, 2);
    m.add_triangle(0, 2, 3);
    c.layer_painter(LayerId::background()).add(Shape(std::move(m)));
    c.send_viewport_cmd(viewport_command::Screenshot{1});
    return false;
  });
  app.steps.push_back([&](Context& c) {
    if (auto got = screenshot_in(c)) shot = got;
    return true;
  });
  shell.run(app);
  return shot;
}

size_t changes_in_row(const ColorImage& img, size_t y) {
  size_t n = 0;
  for (size_t x = 1; x < img.width(); ++x) n += img.at(x, y).r != img.at(x - 1, y).r;
  return n;
}

TEST_F(ShellTest, DitheringIsOnByDefaultAndCanBeTurnedOff) {
  EXPECT_TRUE(NativeOptions{}.dithering);
  auto dithered = gradient_screenshot(*shell_);
  ASSERT_NE(dithered, nullptr);

  shell_.reset();
  NativeOptions options = small_hidden_window();
  options.dithering = false;
  auto plain_shell = Shell::create(options);
  ASSERT_TRUE(plain_shell.has_value()) << message(plain_shell.error());
  auto plain = gradient_screenshot(**plain_shell);
  ASSERT_NE(plain, nullptr);

  // Six bands without dither; the dithered rows flip between neighbouring values all along.
  EXPECT_LE(changes_in_row(*plain, 60), 7u);
  EXPECT_GE(changes_in_row(*dithered, 60), 30u);
}

TEST_F(ShellTest, CloseRequestsAskTheApp) {
  ScriptedApp app;
  app.refuse_closes = 1;
  auto quit = [] {
    SDL_Event e{};
    e.type = SDL_QUIT;
    SDL_PushEvent(&e);
  };
  app.steps.push_back([&](Context&) {
    quit();
    return false;
  });
  app.steps.push_back([&](Context&) {
    quit();
    return false;
  });
  for (int i = 0; i < 20; ++i) {
    app.steps.push_back([](Context& c) {
      c.request_repaint();
      return false;
    });
  }
  shell_->run(app);
  // The first request was refused; the loop ended on the second.
  EXPECT_EQ(app.close_requests, 2);
  EXPECT_LT(app.frame, 22u);
}

TEST_F(ShellTest, TheCloseRequestIsShownToTheAppBeforeTheWindowCloses) {
  struct ClosingApp : App {
    std::vector<bool> seen;
    void update(Context& ctx) override {
      seen.push_back(ctx.input_mut([](InputState& in) { return in.raw().viewport().close_requested; }));
      if (seen.size() == 1) {
        SDL_Event e{};
        e.type = SDL_QUIT;
        SDL_PushEvent(&e);
      }
    }
  } app;
  shell_->run(app);
  EXPECT_EQ(app.seen, (std::vector<bool>{false, true}));
}

TEST_F(ShellTest, TheAppChoosesTheClearColourEachFrame) {
  struct TintedApp : ScriptedApp {
    std::optional<Color32> clear_color() override { return frame <= 1 ? Color32::from_rgb(200, 30, 40) : colour; }
    Color32 colour = Color32::from_rgb(10, 20, 250);
  } app;
  std::shared_ptr<const ColorImage> shot;
  app.steps.push_back([](Context& c) {
    c.send_viewport_cmd(viewport_command::Screenshot{1});
    return false;
  });
  app.steps.push_back([&](Context& c) {
    if (auto got = screenshot_in(c)) shot = got;
    return true;
  });
  shell_->run(app);
  ASSERT_NE(shot, nullptr);
  EXPECT_EQ(shot->at(5, 5), Color32::from_rgb(200, 30, 40));
}

TEST_F(ShellTest, RepaintRequestsStaySafeWhileShellsComeAndGo) {
  // A worker keeps a copy of the context and requests repaints while the window is closed and another
  // one opens: the requests must find the old window's line closed, never the destroyed shell.
  Context kept = shell_->context();
  std::atomic<bool> stop = false;
  std::thread worker([&] {
    while (!stop) kept.request_repaint();
  });
  for (int i = 0; i < 3; ++i) {
    ScriptedApp app;
    app.steps.push_back([](Context&) { return true; });
    shell_->run(app);
    shell_.reset();
    auto s = Shell::create(small_hidden_window());
    ASSERT_TRUE(s.has_value()) << message(s.error());
    shell_ = std::move(*s);
  }
  stop = true;
  worker.join();
}

TEST_F(ShellTest, TheFrameKnowsWhereTheWindowIs) {
  shell_.reset();
  NativeOptions options;
  options.inner_size = {220, 140};
  options.position = Pos2{70, 90};
  options.vsync = false;
  auto s = Shell::create(options);
  ASSERT_TRUE(s.has_value());
  shell_ = std::move(*s);
  struct WhereApp : App {
    std::optional<Rect> inner;
    std::optional<bool> maximized;
    void update(Context& ctx) override {
      ctx.input_mut([&](InputState& in) {
        inner = in.raw().viewport().inner_rect;
        maximized = in.raw().viewport().maximized;
      });
      ctx.send_viewport_cmd(viewport_command::Close{});
    }
  } app;
  shell_->run(app);
  ASSERT_TRUE(app.inner.has_value());
  EXPECT_EQ(app.inner->min, (Pos2{70, 90}));
  EXPECT_EQ(app.inner->size(), (Vec2{220, 140}));
  EXPECT_EQ(app.maximized, false);
  EXPECT_NE(shell_->sdl_window(), nullptr);
}

}  // namespace
}  // namespace platform::gui::shell
