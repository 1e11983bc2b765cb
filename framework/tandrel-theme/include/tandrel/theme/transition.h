// The animated change of theme: a screenshot of the window in the old theme is taken, the application
// then applies the new theme, and the old screenshot is painted over the new frames while the new theme is
// uncovered from the centre outwards, in a slanted split (0.42 s) or a growing circle (0.6 s). UI thread
// only; it costs one screenshot and one texture per change, and repaints only while it runs.
//
// Per frame: while the palette changes, call begin() and then poll(); keep the old palette while poll()
// answers true (the capture is pending); apply the new one once it answers false. Call paint() at the end
// of every frame.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/gui/context/context.h"
#include "platform/gui/core/mesh.h"

namespace tandrel::theme {

inline constexpr double kCaptureTimeout = 0.25;
inline constexpr double kSplitSeconds = 0.42;
inline constexpr double kCircleSeconds = 0.6;

class ThemeTransition {
 public:
  enum class Phase : std::uint8_t { Idle, Capturing, Showing };

  ThemeTransition() = default;
  ~ThemeTransition() { reset(); }
  ThemeTransition(const ThemeTransition&) = delete;
  ThemeTransition& operator=(const ThemeTransition&) = delete;

  void begin(platform::gui::Context& ctx);
  // True while the screenshot is still awaited.
  [[nodiscard]] bool poll(platform::gui::Context& ctx);
  void paint(platform::gui::Context& ctx);
  // Back to idle with the split effect, freeing any texture.
  void reset();

  bool circle = false;
  [[nodiscard]] Phase phase() const noexcept { return phase_; }
  [[nodiscard]] std::optional<platform::gui::TextureId> texture() const noexcept { return texture_; }

 private:
  void free_texture();

  Phase phase_ = Phase::Idle;
  double since_ = 0;
  std::optional<platform::gui::TextureId> texture_;
  std::shared_ptr<platform::gui::image::TextureManager> textures_;
};

// The effect's mesh at progress p (0 to 1) over the screen rectangle: vertices where the old screenshot
// shows are opaque white, those where the new theme shows are transparent.
[[nodiscard]] platform::gui::Mesh split_mesh(platform::gui::Rect screen, float progress,
                                             platform::gui::TextureId texture);
[[nodiscard]] platform::gui::Mesh circle_mesh(platform::gui::Rect screen, float progress,
                                              platform::gui::TextureId texture);

}  // namespace tandrel::theme
