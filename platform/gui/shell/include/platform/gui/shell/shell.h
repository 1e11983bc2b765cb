// The native shell: one SDL2 window with a GL context, our GL painter and the run loop. The loop sleeps
// until an input event, the repaint deadline the last frame asked for, or a wake-up from any thread, then
// runs a frame (app logic, then UI) and paints it. Window creation options live in NativeOptions. A close
// request is shown to the app in one more frame (the viewport's close_requested) before the window closes.
// Repaint requests and wake-ups stay safe from any thread, also while and after the shell goes away.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/gui/context/context.h"

struct SDL_Window;

namespace platform::gui::shell {

enum class GlPreference { Auto, Gl21, Gl3 };

struct NativeOptions {
  std::string title = "Velmora";
  std::string app_id = "velmora";
  Vec2 inner_size{1100, 720};
  std::optional<Vec2> min_inner_size;
  std::optional<Pos2> position;
  bool maximized = false;
  bool decorations = true;
  bool transparent = false;
  bool hidden = false;
  std::optional<ColorImage> icon;
  bool vsync = true;
  // Dithers the painted output so gradients and soft shadows do not band on 8-bit screens.
  bool dithering = true;
  GlPreference gl = GlPreference::Auto;
  Color32 clear_color = Color32::from_rgb(27, 27, 27);
};

enum class ShellError { SdlInit, Window, GlContext, Painter };
std::string_view message(ShellError e);
inline std::string_view to_string(ShellError e) { return message(e); }

class App {
 public:
  virtual ~App() = default;
  // Non-UI work each frame, before the UI pass.
  virtual void logic(Context&) {}
  virtual void update(Context& ctx) = 0;
  // Window close asked by the user or the system; false keeps the window open.
  virtual bool on_close_requested(Context&) { return true; }
  // The colour the window is cleared to before each frame; none keeps NativeOptions::clear_color.
  virtual std::optional<Color32> clear_color() { return std::nullopt; }
};

struct ShellStats {
  uint64_t frames = 0;
  uint64_t wakeups = 0;
  // Times the loop went to sleep waiting for something to happen.
  uint64_t waits = 0;
};

class Shell {
 public:
  [[nodiscard]] static std::expected<std::unique_ptr<Shell>, ShellError> create(NativeOptions options);
  virtual ~Shell() = default;

  virtual Context& context() = 0;
  // From any thread: makes the loop run a frame soon.
  virtual void wake() = 0;
  // Runs until the window closes (user, system or a Close viewport command).
  virtual void run(App& app) = 0;
  virtual ShellStats stats() const = 0;
  // "#version 120" or "#version 140".
  virtual const char* shader_version() const = 0;
  // For the desktop-specific services that need the window itself (placement, monitors).
  virtual SDL_Window* sdl_window() const = 0;
};

}  // namespace platform::gui::shell
