#include "tandrel/shell/run.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/gui/testing/xvfb.h"
#include "platform/log/testing.h"
#include "scripted_app.h"

namespace tandrel::shell {
namespace {

namespace gui = platform::gui;
using namespace std::chrono_literals;
using platform::log::Level;
using platform::log::testing::CapturingLogger;
using platform::log::testing::ScopedLogger;

TEST(ShellRun, TheFirstWindowsSizeAndPosition) {
  struct Case {
    std::vector<std::string> args;
    WindowPlacement placement;
    gui::Vec2 size;
  };
  const Case cases[] = {
      {{}, {}, {1180, 780}},
      {{"velmora", "--demo-size", "1280x720"}, {}, {1280, 720}},
      {{"velmora", "--demo-size", "1280"}, {}, {1180, 780}},
      {{"velmora", "--demo-size"}, {}, {1180, 780}},
      {{"velmora", "--demo-size", "12a0x720"}, {}, {1180, 780}},
      {{"velmora", "--demo-size", "-5x720"}, {}, {1180, 780}},
      {{"velmora", "--demo-size", "1280x720"}, {900.0f, 700.0f}, {900, 700}},
      {{}, {0.0f, 700.0f}, {1180, 780}},
      {{}, {-1.0f, 700.0f}, {1180, 780}},
      {{}, {std::numeric_limits<float>::infinity(), 700.0f}, {1180, 780}},
      {{}, {std::nanf(""), 700.0f}, {1180, 780}},
      {{}, {16385.0f, 700.0f}, {1180, 780}},
      {{}, {16384.0f, 700.0f}, {16384, 700}},
      {{}, {900.0f, std::nullopt}, {1180, 780}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(initial_inner_size(c.args, c.placement), c.size)
        << (c.args.size() > 2 ? c.args[2] : "") << " " << c.placement.width.value_or(-99);
  }
  EXPECT_EQ(initial_position({std::nullopt, std::nullopt, 40000.0f, 10.0f}), std::nullopt);
  EXPECT_EQ(initial_position({std::nullopt, std::nullopt, -32768.0f, 10.0f}), (gui::Pos2{-32768, 10}));
  EXPECT_EQ(initial_position({std::nullopt, std::nullopt, 10.0f, std::nullopt}), std::nullopt);
}

class ShellRunTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto x = gui::testing::XvfbServer::start();
    if (x) xvfb_ = std::move(*x);
  }
  static void TearDownTestSuite() {
    SDL_Quit();
    xvfb_.reset();
  }
  void SetUp() override {
    ASSERT_NE(xvfb_, nullptr);
    set_custom_title_bar(false);
  }
  static inline std::unique_ptr<gui::testing::XvfbServer> xvfb_;
};

std::vector<std::string> without_frames(const std::vector<std::string>& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls) {
    if (c == "logic" || c == "ui" || c == "background_pass") {
      if (out.empty() || out.back() != "frames") out.push_back("frames");
    } else {
      out.push_back(c);
    }
  }
  return out;
}

TEST_F(ShellRunTest, AWindowRunsItsFramesAndTheExitWorkRunsOnce) {
  auto s = std::make_shared<ScriptedApp::Shared>();
  s->closes = {{}};
  std::promise<std::thread::id> task_thread;
  std::optional<FirstWindowTask> task = FirstWindowTask([&] {
    task_thread.set_value(std::this_thread::get_id());
    return true;
  });
  ASSERT_TRUE(run(std::make_unique<ScriptedApp>(s), s->waker, std::nullopt, false, task).has_value());
  EXPECT_FALSE(task.has_value());
  EXPECT_NE(task_thread.get_future().get(), std::this_thread::get_id());
  for (int i = 0; i < 500 && s->signals_fired < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(s->signals_fired, 2);
  EXPECT_EQ(without_frames(s->calls),
            (std::vector<std::string>{"placement", "attach_window", "frames", "signals", "frames", "save", "on_exit"}));
}

TEST_F(ShellRunTest, AFailedFirstWindowTaskDropsTheStartSignals) {
  auto s = std::make_shared<ScriptedApp::Shared>();
  s->closes = {{}};
  std::promise<void> ran;
  std::optional<FirstWindowTask> task = FirstWindowTask([&] {
    ran.set_value();
    return false;
  });
  ASSERT_TRUE(run(std::make_unique<ScriptedApp>(s), s->waker, std::nullopt, false, task).has_value());
  ran.get_future().wait();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(s->signals_fired, 0);
}

TEST_F(ShellRunTest, StartedHiddenItRunsWithoutAWindowUntilAskedAndWakesEarly) {
  auto s = std::make_shared<ScriptedApp::Shared>();
  // An hour's sleep that only a wake can end, the window, then the tray again and quit.
  s->background = {BackgroundStep::sleep_for(1h), BackgroundStep::show_window(), BackgroundStep::idle(),
                   BackgroundStep::show_window(), BackgroundStep::quit()};
  s->closes = {{.hidden = true}, {.hidden = true}};
  std::thread waker([w = s->waker] {
    std::this_thread::sleep_for(100ms);
    w.wake();
  });
  std::atomic<int> task_runs = 0;
  std::optional<FirstWindowTask> task = FirstWindowTask([&] {
    ++task_runs;
    return true;
  });
  ASSERT_TRUE(run(std::make_unique<ScriptedApp>(s), s->waker, std::nullopt, true, task).has_value());
  waker.join();
  EXPECT_EQ(without_frames(s->calls),
            (std::vector<std::string>{"set_hidden", "signals", "enter_background", "frames", "placement",
                                      "attach_window", "frames", "save", "enter_background", "frames", "placement",
                                      "attach_window", "frames", "save", "enter_background", "frames", "on_exit"}));
  EXPECT_EQ(s->signals_fired, 2);  // before any window existed
  for (int i = 0; i < 200 && task_runs == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(task_runs, 1);  // the first window took it; the second found none
}

TEST_F(ShellRunTest, WithoutATrayAHiddenStartOpensTheWindow) {
  auto s = std::make_shared<ScriptedApp::Shared>();
  s->can_start_hidden = false;
  s->closes = {{.quit = true}};
  std::optional<FirstWindowTask> none;
  ASSERT_TRUE(run(std::make_unique<ScriptedApp>(s), s->waker, std::nullopt, true, none).has_value());
  EXPECT_EQ(without_frames(s->calls),
            (std::vector<std::string>{"placement", "attach_window", "frames", "signals", "frames", "save", "on_exit"}));
}

TEST_F(ShellRunTest, AReopenedWindowFollowsTheTitleBarSwitch) {
  auto s = std::make_shared<ScriptedApp::Shared>();
  s->closes = {{.reopen = true, .custom_title_bar = true}, {.reopen = true, .custom_title_bar = false}, {}};
  std::optional<FirstWindowTask> none;
  ASSERT_TRUE(run(std::make_unique<ScriptedApp>(s), s->waker, std::nullopt, false, none).has_value());
  ASSERT_EQ(s->borderless.size(), 9u);
  EXPECT_FALSE(s->borderless[0]);
  EXPECT_TRUE(s->borderless[3]);
  EXPECT_FALSE(s->borderless[6]);
}

TEST_F(ShellRunTest, AWindowRestoredOffEveryMonitorIsBroughtBack) {
  CapturingLogger sink;
  const ScopedLogger scope(&sink, Level::Warn);
  auto s = std::make_shared<ScriptedApp::Shared>();
  s->placement = {600.0f, 400.0f, 5000.0f, 5000.0f, false};
  s->closes = {{}};
  std::optional<FirstWindowTask> none;
  ASSERT_TRUE(run(std::make_unique<ScriptedApp>(s), s->waker, std::nullopt, false, none).has_value());
  std::size_t warnings = 0;
  for (const auto& r : sink.take()) {
    warnings += r.message == "the restored window was on no connected monitor; moving it to the primary one";
  }
  EXPECT_EQ(warnings, 1u);
  ASSERT_GE(s->inner_rects.size(), 3u);
  ASSERT_TRUE(s->inner_rects.front() && s->inner_rects.back());
  EXPECT_EQ(s->inner_rects.front()->min, (gui::Pos2{5000, 5000}));
  // The test display is 1280 x 1024 and has no window manager, hence no frame.
  EXPECT_EQ(s->inner_rects.back()->min, (gui::Pos2{340, 312}));
}

}  // namespace
}  // namespace tandrel::shell
