// The window's own title bar, for a window opened without the system's frame: caption buttons (minimise,
// maximise or restore, close) at the top right, header strips that move the window when dragged and
// toggle maximise when double-clicked, and resize zones along the edges (5 points, 10 at the corners).
// Everything acts on the current window through the toolkit's viewport commands and is recomputed each
// frame; nothing happens while the switch is off or the window is full screen.
//
// On this desktop the window system starts moves and resizes itself when a press lands on a drag strip
// or a resize zone: the window's hit test (install_hit_test) answers from the last frame's widgets, so a
// press on a widget inside a strip still reaches the widget. UI thread only.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/gui/context/context.h"
#include "platform/gui/image/image_loader.h"
#include "platform/gui/layout/ui.h"

struct SDL_Window;

namespace tandrel::titlebar {

enum class CaptionButton : std::uint8_t { Minimize = 0, MaximizeRestore = 1, Close = 2 };

struct ButtonLayout {
  std::vector<CaptionButton> left, right;
};
// Built once per process: nothing on the left; minimise, maximise or restore, close on the right.
[[nodiscard]] const ButtonLayout& button_layout();

struct TitleBarStyle {
  platform::gui::Color32 icon_colour = platform::gui::Color32::white();
  float height = 60;  // the band the buttons are centred in
};

// Already translated.
struct CaptionLabels {
  std::string minimize = "Minimize", maximize = "Maximize", restore = "Restore", close = "Close";
};

enum class Icon : std::uint8_t { Minus, Square, Copy, X };
[[nodiscard]] std::string_view icon_uri(Icon icon);

// The bytes loader of the four caption icons (Lucide, 24 x 24, white strokes for tinting).
class IconLoader {
 public:
  static constexpr std::string_view kId = "tandrel_icons::Loader<tandrel_titlebar::Icon>";
  static constexpr std::size_t kByteSize = 1072;
  // The SVG of one of the four URIs; none (not ours) for any other.
  [[nodiscard]] static std::optional<std::span<const std::uint8_t>> load(std::string_view uri);
  static constexpr std::string_view mime_type() { return "image/svg+xml"; }
  // Makes the four documents available to the context's image loader.
  static void install(platform::gui::image::ImageLoader& loader);
};

// The custom-title-bar switch, set before a window opens.
void set_enabled(bool on) noexcept;
[[nodiscard]] bool enabled() noexcept;

[[nodiscard]] bool custom_titlebar_active(platform::gui::Context& ctx);
void caption_buttons(platform::gui::Ui& ui, const TitleBarStyle& style, const CaptionLabels& labels);
void resize_borders(platform::gui::Ui& ui);
void drag_region(platform::gui::Ui& ui, platform::gui::Rect rect);
// Widths (left, right) the caption buttons take: n x 36 + 5 for a side with n buttons, 0 without.
[[nodiscard]] std::pair<float, float> caption_insets(platform::gui::Context& ctx);

// The resize zone under `pointer` in the window's content rectangle (none outside it or away from the
// edges).
[[nodiscard]] std::optional<platform::gui::ResizeDirection> resize_direction(platform::gui::Pos2 pointer,
                                                                             platform::gui::Rect content);

// What a press at a point of the window (in points) does on this desktop.
enum class WindowHit : std::uint8_t {
  Normal,
  Drag,
  ResizeTopLeft,
  ResizeTop,
  ResizeTopRight,
  ResizeRight,
  ResizeBottomRight,
  ResizeBottom,
  ResizeBottomLeft,
  ResizeLeft
};
[[nodiscard]] WindowHit hit_test(platform::gui::Context& ctx, platform::gui::Pos2 point);

// The hit test of a native window, kept while the returned object lives (it removes it on destruction).
class HitTestHandle {
 public:
  virtual ~HitTestHandle() = default;
};
[[nodiscard]] std::unique_ptr<HitTestHandle> install_hit_test(SDL_Window* window, platform::gui::Context ctx);

}  // namespace tandrel::titlebar
