// Keeping the main window where the user left it: its geometry followed every frame for the settings,
// and a window restored where no monitor is any more brought back onto the primary one.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "platform/gui/context/context.h"

struct SDL_Window;

namespace tandrel::shell::window {

// In the toolkit's logical units (points before the application's zoom).
struct WindowGeometry {
  std::optional<std::pair<float, float>> size;
  std::optional<std::pair<float, float>> position;
  std::optional<bool> maximized;

  // True when the record changed. Nothing is recorded while minimized or fullscreen, and only the
  // maximized state while maximized; sizes and positions out of range are ignored.
  bool track(platform::gui::Context& ctx);
  bool track(const platform::gui::ViewportInfo& viewport, float zoom);
};

// A monitor's whole area or the window's outer rectangle, in the desktop's coordinates.
struct MonitorRect {
  float left = 0, top = 0, right = 0, bottom = 0;
};

// Where to move a window that overlaps none of the monitors (the primary one first): centred on the
// primary, or at its top-left corner when larger; none when the window is visible.
[[nodiscard]] std::optional<platform::gui::Pos2> rescue_position(const MonitorRect& window,
                                                                 std::span<const MonitorRect> monitors);

// Whether the desktop tells windows where they are: Wayland does not (a window's position reads as 0, 0
// and cannot be set), so no rescue is tried there.
[[nodiscard]] bool positions_known(std::string_view video_driver);

// Moves a window that lies on no connected monitor to the primary one, with a warning; a minimized
// window, one on a desktop that hides positions, or one whose rectangle or monitors cannot be read, is
// left alone.
void ensure_window_on_monitor(platform::gui::Context& ctx, SDL_Window* window);

}  // namespace tandrel::shell::window
