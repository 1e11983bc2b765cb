#include "tandrel/shell/window.h"

#include <SDL.h>

#include <cmath>
#include <vector>

#include "platform/log/log.h"

namespace tandrel::shell::window {
namespace {

bool size_ok(float v) { return std::isfinite(v) && v > 0 && v <= 16384; }
bool position_ok(float v) { return std::isfinite(v) && std::fabs(v) <= 32768; }

bool moved(const std::optional<std::pair<float, float>>& stored, std::pair<float, float> now) {
  return !stored || std::fabs(stored->first - now.first) > 0.5f || std::fabs(stored->second - now.second) > 0.5f;
}

}  // namespace

bool WindowGeometry::track(platform::gui::Context& ctx) {
  const float zoom = ctx.zoom_factor();
  return ctx.input_mut([&](platform::gui::InputState& in) { return track(in.raw().viewport(), zoom); });
}

bool WindowGeometry::track(const platform::gui::ViewportInfo& vp, float zoom) {
  if (vp.minimized.value_or(false) || vp.fullscreen.value_or(false)) return false;
  bool changed = false;
  if (vp.maximized) {
    changed = maximized != vp.maximized;
    maximized = vp.maximized;
    if (*vp.maximized) return changed;
  }
  if (vp.inner_rect) {
    const std::pair now{vp.inner_rect->width() * zoom, vp.inner_rect->height() * zoom};
    if (size_ok(now.first) && size_ok(now.second) && moved(size, now)) {
      size = now;
      changed = true;
    }
  }
  if (const auto& r = vp.outer_rect ? vp.outer_rect : vp.inner_rect) {
    const std::pair now{r->min.x * zoom, r->min.y * zoom};
    if (position_ok(now.first) && position_ok(now.second) && moved(position, now)) {
      position = now;
      changed = true;
    }
  }
  return changed;
}

std::optional<platform::gui::Pos2> rescue_position(const MonitorRect& w, std::span<const MonitorRect> monitors) {
  if (monitors.empty()) return std::nullopt;
  for (const MonitorRect& m : monitors) {
    const float width = std::min(w.right, m.right) - std::max(w.left, m.left);
    const float height = std::min(w.bottom, m.bottom) - std::max(w.top, m.top);
    if (width > 0 && height > 0) return std::nullopt;
  }
  const MonitorRect& primary = monitors.front();
  const float free_x = std::max(0.0f, (primary.right - primary.left) - (w.right - w.left));
  const float free_y = std::max(0.0f, (primary.bottom - primary.top) - (w.bottom - w.top));
  return platform::gui::Pos2{std::round(primary.left + free_x / 2), std::round(primary.top + free_y / 2)};
}

bool positions_known(std::string_view video_driver) { return video_driver != "wayland"; }

void ensure_window_on_monitor(platform::gui::Context& ctx, SDL_Window* window) {
  if (window == nullptr || (SDL_GetWindowFlags(window) & SDL_WINDOW_MINIMIZED) != 0) return;
  const char* driver = SDL_GetCurrentVideoDriver();
  if (!positions_known(driver != nullptr ? driver : "")) return;
  int x = 0, y = 0, w = 0, h = 0, top = 0, left = 0, bottom = 0, right = 0;
  SDL_GetWindowPosition(window, &x, &y);
  SDL_GetWindowSize(window, &w, &h);
  if (SDL_GetWindowBordersSize(window, &top, &left, &bottom, &right) != 0) top = left = bottom = right = 0;
  const MonitorRect outer{float(x - left), float(y - top), float(x + w + right), float(y + h + bottom)};

  std::vector<MonitorRect> monitors;
  auto add = [&](int index) {
    SDL_Rect r;
    if (SDL_GetDisplayBounds(index, &r) != 0) return false;
    monitors.push_back({float(r.x), float(r.y), float(r.x + r.w), float(r.y + r.h)});
    return true;
  };
  // The desktop's first display is its primary one.
  if (!add(0)) return;
  for (int i = 0, n = SDL_GetNumVideoDisplays(); i < n; ++i) add(i);
  const auto target = rescue_position(outer, monitors);
  if (!target) return;
  platform::log::warn("tandrel_shell::window",
                      "the restored window was on no connected monitor; moving it to the primary one");
  // The shell's position command places the window's content, which sits inside its frame.
  ctx.send_viewport_cmd(
      platform::gui::viewport_command::OuterPosition{{target->x + float(left), target->y + float(top)}});
}

}  // namespace tandrel::shell::window
