// Test and benchmark helper: starts a private Xvfb on a free display (Xvfb picks it via -displayfd), points
// DISPLAY at it and selects Mesa's software GL. The server is stopped when the object goes away.
#pragma once

#include <sys/types.h>

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "platform/gui/core/texture.h"

namespace platform::gui::testing {

struct XvfbScreen {
  int width = 1280;
  int height = 1024;
};

class XvfbServer {
 public:
  [[nodiscard]] static std::expected<std::unique_ptr<XvfbServer>, std::string> start(int width = 1280,
                                                                                     int height = 1024);
  // Several screens; with `xinerama` they form one desktop, side by side from left to right, as monitors.
  [[nodiscard]] static std::expected<std::unique_ptr<XvfbServer>, std::string> start_screens(
      std::vector<XvfbScreen> screens, bool xinerama);
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  const std::string& display() const { return display_; }

 private:
  XvfbServer(pid_t pid, std::string display) : pid_(pid), display_(std::move(display)) {}
  pid_t pid_;
  std::string display_;
};

// What the X server at `display` shows: its root window's pixels (opaque), as another program sees them.
[[nodiscard]] std::expected<ColorImage, std::string> capture_root_window(const std::string& display);

// Runs a shell command of a display test (xdotool, xprop) on the server's DISPLAY and returns what it
// printed, without trailing newlines or spaces; its errors are discarded.
std::string run_command(const std::string& command);

}  // namespace platform::gui::testing
