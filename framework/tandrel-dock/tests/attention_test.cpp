#include "tandrel/dock/attention.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include "platform/gui/testing/gl_window.h"
#include "platform/gui/testing/xvfb.h"

// Last: Xlib's macros (None, Status) would reach into the headers above.
#include <SDL_syswm.h>

namespace tandrel::dock {
namespace {

// On X11 the request is the window's urgency hint, which the window manager and panels read.
TEST(AttentionTest, MarksTheUnfocusedWindowUrgent) {
  auto xvfb = platform::gui::testing::XvfbServer::start(640, 480);
  ASSERT_TRUE(xvfb.has_value()) << xvfb.error();
  auto window = platform::gui::testing::GlWindow::open(platform::gui::testing::GlFlavour::Gl21Compat, 64, 64);
  ASSERT_TRUE(window.has_value()) << window.error();
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  ASSERT_TRUE(SDL_GetWindowWMInfo((*window)->window(), &info));
  const std::string id = std::to_string(info.info.x11.window);
  EXPECT_EQ(platform::gui::testing::run_command("xprop -id " + id + " WM_HINTS").find("urgency hint"),
            std::string::npos);
  EXPECT_TRUE(request_attention((*window)->window()));
  SDL_PumpEvents();  // sends what SDL queued for the X server, as the shell's next frame does
  const std::string hints = platform::gui::testing::run_command("xprop -id " + id + " WM_HINTS");
  EXPECT_NE(hints.find("urgency hint"), std::string::npos) << hints;
  EXPECT_FALSE(request_attention(nullptr));
}

}  // namespace
}  // namespace tandrel::dock
