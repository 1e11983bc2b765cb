// The shell's run: the UI thread's loop from the end of start-up until the application quits. It opens
// the window, lends the application to it while it exists, and takes it back when it closes; while the
// application runs in the tray it drives a windowless context in a slow loop (150 ms between passes
// unless asked otherwise or woken) until the window is wanted again or the application quits. The
// application's exit work runs last.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/gui/context/context.h"
#include "platform/gui/shell/shell.h"
#include "tandrel/shell/waker.h"

namespace tandrel::shell {

// The saved window geometry, in logical points.
struct WindowPlacement {
  std::optional<float> width = {};
  std::optional<float> height = {};
  std::optional<float> x = {};
  std::optional<float> y = {};
  bool maximized = false;
};

struct BackgroundStep {
  enum class Kind { Idle, Sleep, ShowWindow, Quit };
  Kind kind = Kind::Idle;
  std::chrono::nanoseconds sleep{};  // for Sleep

  static BackgroundStep idle() { return {}; }
  static BackgroundStep sleep_for(std::chrono::nanoseconds d) { return {Kind::Sleep, d}; }
  static BackgroundStep show_window() { return {Kind::ShowWindow, {}}; }
  static BackgroundStep quit() { return {Kind::Quit, {}}; }
};

// Fired once to let one account's work begin; dropped unfired when that must not happen.
using StartSignal = std::move_only_function<void()>;
// Runs on its own thread after the first window's first drawing pass; true fires the start signals
// collected with it, false drops them.
using FirstWindowTask = std::move_only_function<bool()>;

struct Rgba8 {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

// What the shell calls on the application, always on the UI thread.
class AppHooks {
 public:
  virtual ~AppHooks() = default;
  [[nodiscard]] virtual WindowPlacement placement() = 0;
  [[nodiscard]] virtual bool translucent() = 0;
  // The application has a tray icon and runs in the background when its window closes.
  [[nodiscard]] virtual bool can_start_hidden() = 0;
  virtual void set_hidden(bool hidden) = 0;
  [[nodiscard]] virtual bool hidden() = 0;
  [[nodiscard]] virtual std::vector<StartSignal> take_start_signals() = 0;
  virtual void attach_window(platform::gui::Context& ctx) = 0;
  virtual void logic(platform::gui::Context& ctx) = 0;
  virtual void ui(platform::gui::Context& ctx) = 0;
  virtual void save() = 0;
  [[nodiscard]] virtual Rgba8 window_colour() = 0;
  [[nodiscard]] virtual bool quit_requested() = 0;
  [[nodiscard]] virtual bool reopen_requested() = 0;
  virtual void enter_background() = 0;
  [[nodiscard]] virtual BackgroundStep background_pass(platform::gui::Context& ctx) = 0;
  virtual void on_exit() = 0;
};

// Process-wide switches read on the UI thread.
void set_custom_title_bar(bool on) noexcept;
[[nodiscard]] bool custom_title_bar() noexcept;
void set_transparent_clear(bool on) noexcept;
[[nodiscard]] bool transparent_clear() noexcept;
// Set by run before each window from the application's choice.
[[nodiscard]] bool translucent_window() noexcept;

// 1180 x 780, or "--demo-size WxH" from the arguments, or the saved size when it is valid (finite, above 0,
// at most 16384), in that order of precedence from last to first.
[[nodiscard]] platform::gui::Vec2 initial_inner_size(std::span<const std::string> args,
                                                     const WindowPlacement& placement);
// The saved position when both coordinates are finite and within 32768 of the origin; else the desktop
// places the window.
[[nodiscard]] std::optional<platform::gui::Pos2> initial_position(const WindowPlacement& placement);

// Returns the toolkit's error when a window cannot be made (the application is then dropped without its
// exit work). `first_window_task` is taken by the first window that opens.
[[nodiscard]] std::expected<void, platform::gui::shell::ShellError> run(
    std::unique_ptr<AppHooks> app, Waker waker, std::optional<WaitFunction> wait_function, bool start_hidden,
    std::optional<FirstWindowTask>& first_window_task);

}  // namespace tandrel::shell
