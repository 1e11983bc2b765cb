// What the platform hands the toolkit each frame: events in order, viewport state, files and theme.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/gui/core/geometry.h"
#include "platform/gui/core/id.h"
#include "platform/gui/core/style_types.h"
#include "platform/gui/core/texture.h"
#include "platform/gui/input/key.h"

namespace platform::gui {

using ViewportId = Id;
inline ViewportId root_viewport_id() { return Id::make("root viewport"); }

struct ViewportInfo {
  std::optional<float> native_pixels_per_point;
  std::optional<Rect> inner_rect;  // in points, content area
  std::optional<Rect> outer_rect;  // in points, with decorations
  std::optional<bool> minimized;
  std::optional<bool> maximized;
  std::optional<bool> fullscreen;
  std::optional<bool> focused;
  bool close_requested = false;
};

enum class MouseWheelUnit : uint8_t { Point, Line, Page };
enum class TouchPhase : uint8_t { Start, Move, End, Cancel };
enum class Theme : uint8_t { Dark, Light };

struct CopyEvent {};
struct CutEvent {};
struct PasteEvent {
  std::string text;
};
struct TextEvent {
  std::string text;
};
struct KeyEvent {
  Key key;
  std::optional<Key> physical_key;
  bool pressed = true;
  bool repeat = false;
  Modifiers modifiers;
};
struct PointerMovedEvent {
  Pos2 pos;
};
// Raw device motion, unaffected by acceleration or window bounds.
struct MouseMovedEvent {
  Vec2 delta;
};
struct PointerButtonEvent {
  Pos2 pos;
  PointerButton button = PointerButton::Primary;
  bool pressed = true;
  Modifiers modifiers;
};
struct PointerGoneEvent {};
// delta: positive moves content right/down (the wheel turned left/up), in `unit`s.
struct MouseWheelEvent {
  MouseWheelUnit unit = MouseWheelUnit::Line;
  Vec2 delta;
  TouchPhase phase = TouchPhase::Move;
  Modifiers modifiers;
};
struct ZoomEvent {
  float factor = 1.0f;
};
struct RotateEvent {
  float radians = 0.0f;
};
struct ImeEvent {
  enum class Kind : uint8_t { Enabled, Preedit, Commit, Disabled };
  Kind kind = Kind::Enabled;
  std::string text;
};
struct TouchEvent {
  uint64_t device_id = 0;
  uint64_t id = 0;
  TouchPhase phase = TouchPhase::Start;
  Pos2 pos;
  std::optional<float> force;
};
struct WindowFocusedEvent {
  bool focused = true;
};
struct AccessibilityActionRequestEvent {
  Id target;
  std::string action;  // "click", "focus", "scroll_into_view", "set_value", ...
  std::optional<std::string> value;
};
struct ScreenshotEvent {
  ViewportId viewport;
  uint64_t user_data = 0;
  std::shared_ptr<const ColorImage> image;
};

using Event = std::variant<CopyEvent, CutEvent, PasteEvent, TextEvent, KeyEvent, PointerMovedEvent, MouseMovedEvent,
                           PointerButtonEvent, PointerGoneEvent, MouseWheelEvent, ZoomEvent, RotateEvent, ImeEvent,
                           TouchEvent, WindowFocusedEvent, AccessibilityActionRequestEvent, ScreenshotEvent>;

struct DroppedFile {
  std::string path;
};
struct HoveredFile {
  std::string path;
};

struct RawInput {
  ViewportId viewport_id = root_viewport_id();
  std::map<ViewportId, ViewportInfo> viewports;
  // Content area in points; none means "use the viewport's inner rect or a default".
  std::optional<Rect> screen_rect;
  std::optional<double> time;
  Modifiers modifiers;
  std::vector<Event> events;
  std::vector<HoveredFile> hovered_files;
  std::vector<DroppedFile> dropped_files;
  bool focused = true;
  std::optional<Theme> system_theme;
  // Notches and rounded corners: the content rect excludes them.
  Margin safe_area_insets;

  const ViewportInfo& viewport() const;
  ViewportInfo& viewport_mut() { return viewports[viewport_id]; }
};

}  // namespace platform::gui
