// Window placement under a private Xvfb with two screens joined by Xinerama (1280 x 1024 and 1024 x 768):
// a window restored where it can be seen stays, one restored off the desktop is brought back once.
#include <SDL.h>
#include <gtest/gtest.h>

#include "platform/gui/testing/xvfb.h"
#include "platform/log/testing.h"
#include "scripted_app.h"

namespace tandrel::shell {
namespace {

using platform::log::Level;
using platform::log::testing::CapturingLogger;
using platform::log::testing::ScopedLogger;

constexpr std::string_view kRescued = "the restored window was on no connected monitor; moving it to the primary one";

class TwoMonitors : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto x = gui::testing::XvfbServer::start_screens({{1280, 1024}, {1024, 768}}, true);
    if (x) {
      xvfb_ = std::move(*x);
    } else {
      error_ = x.error();
    }
  }
  static void TearDownTestSuite() {
    SDL_Quit();
    xvfb_.reset();
  }
  void SetUp() override { ASSERT_NE(xvfb_, nullptr) << error_; }

  // The window's first and last inner rectangles, and how often the rescue warned.
  struct Placed {
    gui::Pos2 first, last;
    std::size_t warnings = 0;
  };
  static Placed place(WindowPlacement placement) {
    CapturingLogger sink;
    const ScopedLogger scope(&sink, Level::Warn);
    auto s = std::make_shared<ScriptedApp::Shared>();
    s->placement = placement;
    s->closes = {{}};
    std::optional<FirstWindowTask> none;
    EXPECT_TRUE(run(std::make_unique<ScriptedApp>(s), s->waker, std::nullopt, false, none).has_value());
    Placed out;
    for (const auto& r : sink.take()) out.warnings += r.message == kRescued;
    EXPECT_GE(s->inner_rects.size(), 3u);
    if (s->inner_rects.size() >= 3 && s->inner_rects.front() && s->inner_rects.back()) {
      out.first = s->inner_rects.front()->min;
      out.last = s->inner_rects.back()->min;
    }
    return out;
  }
  static inline std::unique_ptr<gui::testing::XvfbServer> xvfb_;
  static inline std::string error_;
};

// Xvfb stacks its Xinerama heads at the origin and SDL reads the RandR outputs, so SDL sees the first
// screen as the one display; the arithmetic over several monitors is covered by the rescue table.
TEST_F(TwoMonitors, TheDisplaysAreThoseSdlReports) {
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
  ASSERT_GE(SDL_GetNumVideoDisplays(), 1);
  SDL_Rect primary;
  ASSERT_EQ(SDL_GetDisplayBounds(0, &primary), 0);
  EXPECT_EQ(primary.w, 1280);
  EXPECT_EQ(primary.h, 1024);
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

TEST_F(TwoMonitors, AVisibleWindowStaysWhereItWasSaved) {
  // Well inside, and with only its top-left corner (80 x 24 pixels) on the monitor.
  for (const gui::Pos2 saved : {gui::Pos2{700, 100}, gui::Pos2{1200, 1000}}) {
    const Placed p = place({600.0f, 400.0f, saved.x, saved.y, false});
    EXPECT_EQ(p.warnings, 0u) << saved.x << "," << saved.y;
    EXPECT_EQ(p.first, saved);
    EXPECT_EQ(p.last, saved);
  }
}

TEST_F(TwoMonitors, AWindowSavedOffEveryMonitorIsMovedToThePrimaryWithOneWarning) {
  for (const gui::Pos2 saved : {gui::Pos2{2400, 100}, gui::Pos2{100, 1100}, gui::Pos2{-900, -500}}) {
    const Placed p = place({600.0f, 400.0f, saved.x, saved.y, false});
    EXPECT_EQ(p.warnings, 1u) << saved.x << "," << saved.y;
    EXPECT_EQ(p.first, saved);
    // Centred on the primary monitor (the display has no window manager, hence no frame).
    EXPECT_EQ(p.last, (gui::Pos2{340, 312})) << saved.x << "," << saved.y;
  }
}

}  // namespace
}  // namespace tandrel::shell
