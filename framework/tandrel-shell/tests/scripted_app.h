// Test helper: an application whose windows close after a few frames and whose headless passes follow a
// script, recording what the shell called.
#pragma once

#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tandrel/shell/run.h"

namespace tandrel::shell {

namespace gui = platform::gui;

// An application whose windows close after a few frames and whose headless passes follow a script.
struct ScriptedApp final : AppHooks {
  struct Shared {
    std::vector<std::string> calls;
    std::atomic<int> signals_fired = 0;
    std::vector<BackgroundStep> background;
    std::size_t next_background = 0;
    // Per window, in order: what the application wants when its window closes.
    struct Close {
      bool hidden = false, quit = false, reopen = false, custom_title_bar = false;
    };
    std::vector<Close> closes;
    std::size_t window = 0;
    int frames = 0;
    bool hidden = false;
    bool can_start_hidden = true;
    WindowPlacement placement;
    std::vector<std::optional<gui::Rect>> inner_rects;
    std::vector<bool> borderless;
    Waker waker;
  };
  explicit ScriptedApp(std::shared_ptr<Shared> s) : s(std::move(s)) {}
  std::shared_ptr<Shared> s;

  void note(std::string c) {
    if (s->calls.empty() || s->calls.back() != c) s->calls.push_back(std::move(c));
  }
  StartSignal signal() {
    return [s = s] { ++s->signals_fired; };
  }

  WindowPlacement placement() override {
    note("placement");
    return s->placement;
  }
  bool translucent() override { return false; }
  bool can_start_hidden() override { return s->can_start_hidden; }
  void set_hidden(bool h) override {
    note("set_hidden");
    s->hidden = h;
  }
  bool hidden() override { return s->hidden; }
  std::vector<StartSignal> take_start_signals() override {
    std::vector<StartSignal> out;
    if (s->signals_fired == 0 && std::find(s->calls.begin(), s->calls.end(), "signals") == s->calls.end()) {
      note("signals");
      out.push_back(signal());
      out.push_back(signal());
    }
    return out;
  }
  void attach_window(gui::Context&) override {
    note("attach_window");
    s->hidden = false;
    s->frames = 0;
  }
  void logic(gui::Context& ctx) override {
    note("logic");
    ctx.input_mut([&](gui::InputState& in) { s->inner_rects.push_back(in.raw().viewport().inner_rect); });
    s->borderless.push_back((SDL_GetWindowFlags(SDL_GL_GetCurrentWindow()) & SDL_WINDOW_BORDERLESS) != 0);
  }
  void ui(gui::Context& ctx) override {
    note("ui");
    if (++s->frames < 3) {
      ctx.request_repaint();
      return;
    }
    const auto& close = s->closes.at(s->window++);
    s->hidden = close.hidden;
    set_custom_title_bar(close.custom_title_bar);
    ctx.send_viewport_cmd(gui::viewport_command::Close{});
  }
  void save() override { note("save"); }
  Rgba8 window_colour() override { return {20, 20, 20, 255}; }
  bool quit_requested() override { return s->closes.at(s->window - 1).quit; }
  bool reopen_requested() override { return s->closes.at(s->window - 1).reopen; }
  void enter_background() override { note("enter_background"); }
  BackgroundStep background_pass(gui::Context&) override {
    note("background_pass");
    return s->background.at(s->next_background++);
  }
  void on_exit() override { note("on_exit"); }
};

}  // namespace tandrel::shell
