// What a frame produces: shapes to tessellate, texture changes, platform requests (cursor, clipboard, URLs,
// IME) and per-viewport commands with the delay after which the next frame is wanted.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/gui/a11y/a11y.h"
#include "platform/gui/core/shape.h"
#include "platform/gui/core/texture.h"
#include "platform/gui/input/raw_input.h"

namespace platform::gui {

using Duration = std::chrono::duration<double>;
inline constexpr Duration kNoRepaint = Duration(1e12);

enum class CursorIcon : uint8_t {
  Default,
  PointingHand,
  Text,
  ResizeHorizontal,
  ResizeVertical,
  ResizeNeSw,
  ResizeNwSe,
  Grab,
  Grabbing,
  NotAllowed,
  Wait,
};

enum class ResizeDirection : uint8_t { North, South, East, West, NorthEast, NorthWest, SouthEast, SouthWest };

namespace viewport_command {
struct Close {};
struct Minimized {
  bool value;
};
struct Maximized {
  bool value;
};
struct Focus {};
struct Fullscreen {
  bool value;
};
struct StartDrag {};
struct BeginResize {
  ResizeDirection direction;
};
struct OuterPosition {
  Pos2 pos;
};
struct InnerSize {
  Vec2 size;
};
struct Title {
  std::string title;
};
// The next input carries a ScreenshotEvent with this user_data.
struct Screenshot {
  uint64_t user_data = 0;
};
}  // namespace viewport_command

using ViewportCommand =
    std::variant<viewport_command::Close, viewport_command::Minimized, viewport_command::Maximized,
                 viewport_command::Focus, viewport_command::Fullscreen, viewport_command::StartDrag,
                 viewport_command::BeginResize, viewport_command::OuterPosition, viewport_command::InnerSize,
                 viewport_command::Title, viewport_command::Screenshot>;

namespace output_command {
struct CopyText {
  std::string text;
};
struct CopyImage {
  ColorImage image;
};
struct OpenUrl {
  std::string url;
  bool new_tab = false;
};
}  // namespace output_command

using OutputCommand = std::variant<output_command::CopyText, output_command::CopyImage, output_command::OpenUrl>;

struct ImeOutput {
  Rect rect;         // the text field
  Rect cursor_rect;  // where the candidate window goes
};

struct PlatformOutput {
  CursorIcon cursor_icon = CursorIcon::Default;
  std::vector<OutputCommand> commands;
  std::optional<ImeOutput> ime;
  bool ime_allowed = false;
  uint64_t num_completed_passes = 0;
  std::vector<std::string> request_discard_reasons;
  // What widgets told assistive technology this frame (only while accessibility is enabled).
  std::vector<a11y::OutputEvent> accessibility_events;
  std::optional<a11y::Tree> accessibility_tree;

  void append(PlatformOutput other);
};

struct ViewportOutput {
  std::vector<ViewportCommand> commands;
  Duration repaint_delay = kNoRepaint;
};

struct FullOutput {
  PlatformOutput platform_output;
  TexturesDelta textures_delta;
  std::vector<ClippedShape> shapes;
  float pixels_per_point = 1.0f;
  std::map<ViewportId, ViewportOutput> viewport_output;

  ViewportOutput& root() { return viewport_output[root_viewport_id()]; }
};

}  // namespace platform::gui
