#include "platform/gui/input/sdl_input.h"

#include <SDL.h>

#include <cstring>

namespace platform::gui {
namespace {

struct KeyPair {
  int32_t sdl;
  Key key;
};

constexpr KeyPair kKeycodes[] = {
    {SDLK_DOWN, Key::ArrowDown},
    {SDLK_LEFT, Key::ArrowLeft},
    {SDLK_RIGHT, Key::ArrowRight},
    {SDLK_UP, Key::ArrowUp},
    {SDLK_ESCAPE, Key::Escape},
    {SDLK_TAB, Key::Tab},
    {SDLK_BACKSPACE, Key::Backspace},
    {SDLK_RETURN, Key::Enter},
    {SDLK_RETURN2, Key::Enter},
    {SDLK_KP_ENTER, Key::Enter},
    {SDLK_SPACE, Key::Space},
    {SDLK_INSERT, Key::Insert},
    {SDLK_DELETE, Key::Delete},
    {SDLK_HOME, Key::Home},
    {SDLK_END, Key::End},
    {SDLK_PAGEUP, Key::PageUp},
    {SDLK_PAGEDOWN, Key::PageDown},
    {SDLK_COPY, Key::Copy},
    {SDLK_CUT, Key::Cut},
    {SDLK_PASTE, Key::Paste},
    {SDLK_COLON, Key::Colon},
    {SDLK_COMMA, Key::Comma},
    {SDLK_BACKSLASH, Key::Backslash},
    {SDLK_SLASH, Key::Slash},
    {SDLK_KP_DIVIDE, Key::Slash},
    {SDLK_KP_VERTICALBAR, Key::Pipe},
    {SDLK_QUESTION, Key::Questionmark},
    {SDLK_EXCLAIM, Key::Exclamationmark},
    {SDLK_LEFTBRACKET, Key::OpenBracket},
    {SDLK_RIGHTBRACKET, Key::CloseBracket},
    {SDLK_KP_LEFTBRACE, Key::OpenCurlyBracket},
    {SDLK_KP_RIGHTBRACE, Key::CloseCurlyBracket},
    {SDLK_BACKQUOTE, Key::Backtick},
    {SDLK_MINUS, Key::Minus},
    {SDLK_KP_MINUS, Key::Minus},
    {SDLK_PERIOD, Key::Period},
    {SDLK_KP_PERIOD, Key::Period},
    {SDLK_PLUS, Key::Plus},
    {SDLK_KP_PLUS, Key::Plus},
    {SDLK_EQUALS, Key::Equals},
    {SDLK_KP_EQUALS, Key::Equals},
    {SDLK_SEMICOLON, Key::Semicolon},
    {SDLK_QUOTE, Key::Quote},
};

constexpr KeyPair kScancodes[] = {
    {SDL_SCANCODE_DOWN, Key::ArrowDown},
    {SDL_SCANCODE_LEFT, Key::ArrowLeft},
    {SDL_SCANCODE_RIGHT, Key::ArrowRight},
    {SDL_SCANCODE_UP, Key::ArrowUp},
    {SDL_SCANCODE_ESCAPE, Key::Escape},
    {SDL_SCANCODE_TAB, Key::Tab},
    {SDL_SCANCODE_BACKSPACE, Key::Backspace},
    {SDL_SCANCODE_RETURN, Key::Enter},
    {SDL_SCANCODE_KP_ENTER, Key::Enter},
    {SDL_SCANCODE_SPACE, Key::Space},
    {SDL_SCANCODE_INSERT, Key::Insert},
    {SDL_SCANCODE_DELETE, Key::Delete},
    {SDL_SCANCODE_HOME, Key::Home},
    {SDL_SCANCODE_END, Key::End},
    {SDL_SCANCODE_PAGEUP, Key::PageUp},
    {SDL_SCANCODE_PAGEDOWN, Key::PageDown},
    {SDL_SCANCODE_COMMA, Key::Comma},
    {SDL_SCANCODE_BACKSLASH, Key::Backslash},
    {SDL_SCANCODE_SLASH, Key::Slash},
    {SDL_SCANCODE_LEFTBRACKET, Key::OpenBracket},
    {SDL_SCANCODE_RIGHTBRACKET, Key::CloseBracket},
    {SDL_SCANCODE_GRAVE, Key::Backtick},
    {SDL_SCANCODE_MINUS, Key::Minus},
    {SDL_SCANCODE_PERIOD, Key::Period},
    {SDL_SCANCODE_EQUALS, Key::Equals},
    {SDL_SCANCODE_SEMICOLON, Key::Semicolon},
    {SDL_SCANCODE_APOSTROPHE, Key::Quote},
};

PointerButton button_from_sdl(uint8_t b) {
  switch (b) {
    case SDL_BUTTON_RIGHT:
      return PointerButton::Secondary;
    case SDL_BUTTON_MIDDLE:
      return PointerButton::Middle;
    case SDL_BUTTON_X1:
      return PointerButton::Extra1;
    case SDL_BUTTON_X2:
      return PointerButton::Extra2;
    default:
      return PointerButton::Primary;
  }
}

TouchPhase touch_phase(uint32_t type) {
  switch (type) {
    case SDL_FINGERDOWN:
      return TouchPhase::Start;
    case SDL_FINGERUP:
      return TouchPhase::End;
    default:
      return TouchPhase::Move;
  }
}

bool has_control_chars(const char* text) {
  for (const char* p = text; *p; ++p) {
    auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

std::optional<Key> key_from_sdl_keycode(int32_t k) {
  if (k >= SDLK_a && k <= SDLK_z) return Key(int(Key::A) + (k - SDLK_a));
  if (k >= SDLK_0 && k <= SDLK_9) return Key(int(Key::Num0) + (k - SDLK_0));
  if (k >= SDLK_KP_1 && k <= SDLK_KP_9) return Key(int(Key::Num1) + (k - SDLK_KP_1));
  if (k == SDLK_KP_0) return Key::Num0;
  if (k >= SDLK_F1 && k <= SDLK_F12) return Key(int(Key::F1) + (k - SDLK_F1));
  if (k >= SDLK_F13 && k <= SDLK_F20) return Key(int(Key::F13) + (k - SDLK_F13));
  for (const auto& p : kKeycodes) {
    if (p.sdl == k) return p.key;
  }
  return std::nullopt;
}

std::optional<Key> key_from_sdl_scancode(int32_t s) {
  if (s >= SDL_SCANCODE_A && s <= SDL_SCANCODE_Z) return Key(int(Key::A) + (s - SDL_SCANCODE_A));
  if (s >= SDL_SCANCODE_1 && s <= SDL_SCANCODE_9) return Key(int(Key::Num1) + (s - SDL_SCANCODE_1));
  if (s == SDL_SCANCODE_0) return Key::Num0;
  if (s >= SDL_SCANCODE_F1 && s <= SDL_SCANCODE_F12) return Key(int(Key::F1) + (s - SDL_SCANCODE_F1));
  if (s >= SDL_SCANCODE_F13 && s <= SDL_SCANCODE_F20) return Key(int(Key::F13) + (s - SDL_SCANCODE_F13));
  for (const auto& p : kScancodes) {
    if (p.sdl == s) return p.key;
  }
  return std::nullopt;
}

Modifiers modifiers_from_sdl(uint16_t m) {
  Modifiers out;
  out.alt = (m & KMOD_ALT) != 0;
  out.ctrl = (m & KMOD_CTRL) != 0;
  out.shift = (m & KMOD_SHIFT) != 0;
  out.mac_cmd = false;
  out.command = out.ctrl;  // Ctrl carries shortcuts on this platform
  return out;
}

void SdlInput::set_scale(float units_to_pixels, float ppp) {
  units_to_pixels_ = units_to_pixels > 0 ? units_to_pixels : 1.0f;
  pixels_per_point_ = ppp > 0 ? ppp : 1.0f;
}

void SdlInput::set_window_size_points(Vec2 size) { window_size_points_ = size; }

Pos2 SdlInput::to_points(float x, float y) const {
  float f = units_to_pixels_ / pixels_per_point_;
  return {x * f, y * f};
}

bool SdlInput::on_event(const SDL_Event& e) {
  auto& events = raw_.events;
  switch (e.type) {
    case SDL_KEYDOWN:
    case SDL_KEYUP: {
      modifiers_ = modifiers_from_sdl(e.key.keysym.mod);
      auto key = key_from_sdl_keycode(e.key.keysym.sym);
      if (!key) return false;
      bool pressed = e.type == SDL_KEYDOWN;
      events.push_back(
          KeyEvent{*key, key_from_sdl_scancode(e.key.keysym.scancode), pressed, e.key.repeat != 0, modifiers_});
      if (pressed && modifiers_.command_like() && !modifiers_.alt && !modifiers_.shift) {
        // Only the plain shortcuts: Shift+Insert and friends are left to the app.
        if (*key == Key::C) events.push_back(CopyEvent{});
        if (*key == Key::X) events.push_back(CutEvent{});
        if (*key == Key::V) {
          if (auto text = clipboard_.text()) events.push_back(PasteEvent{std::move(*text)});
        }
      }
      return true;
    }
    case SDL_TEXTINPUT: {
      const char* text = e.text.text;
      if (text[0] == '\0' || has_control_chars(text)) return false;
      if (composing_) {
        events.push_back(ImeEvent{ImeEvent::Kind::Commit, text});
        events.push_back(ImeEvent{ImeEvent::Kind::Disabled, {}});
        composing_ = false;
      } else {
        events.push_back(TextEvent{text});
      }
      return true;
    }
    case SDL_TEXTEDITING: {
      std::string text(e.edit.text);
      if (!composing_) {
        if (text.empty()) return false;
        events.push_back(ImeEvent{ImeEvent::Kind::Enabled, {}});
        composing_ = true;
      }
      events.push_back(ImeEvent{ImeEvent::Kind::Preedit, std::move(text)});
      return true;
    }
    case SDL_MOUSEMOTION:
      if (e.motion.which == SDL_TOUCH_MOUSEID) return false;  // touches arrive as finger events
      events.push_back(PointerMovedEvent{to_points(float(e.motion.x), float(e.motion.y))});
      events.push_back(MouseMovedEvent{{float(e.motion.xrel), float(e.motion.yrel)}});
      return true;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
      if (e.button.which == SDL_TOUCH_MOUSEID) return false;
      events.push_back(PointerButtonEvent{to_points(float(e.button.x), float(e.button.y)),
                                          button_from_sdl(e.button.button), e.type == SDL_MOUSEBUTTONDOWN, modifiers_});
      return true;
    case SDL_MOUSEWHEEL: {
      if (e.wheel.which == SDL_TOUCH_MOUSEID) return false;
      float x = e.wheel.preciseX, y = e.wheel.preciseY;
      if (e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED) {
        x = -x;
        y = -y;
      }
      // SDL: +x is "scroll right", +y "scroll up"; ours: + moves content right/down.
      events.push_back(MouseWheelEvent{MouseWheelUnit::Line, {-x, y}, TouchPhase::Move, modifiers_});
      return true;
    }
    case SDL_FINGERDOWN:
    case SDL_FINGERMOTION:
    case SDL_FINGERUP: {
      Vec2 size = window_size_points_.value_or(Vec2{1, 1});
      events.push_back(TouchEvent{uint64_t(e.tfinger.touchId),
                                  uint64_t(e.tfinger.fingerId),
                                  touch_phase(e.type),
                                  {e.tfinger.x * size.x, e.tfinger.y * size.y},
                                  e.tfinger.pressure});
      return true;
    }
    case SDL_MULTIGESTURE:
      if (e.mgesture.dDist != 0) events.push_back(ZoomEvent{1.0f + e.mgesture.dDist});
      if (e.mgesture.dTheta != 0) events.push_back(RotateEvent{e.mgesture.dTheta});
      return true;
    case SDL_DROPFILE:
      if (e.drop.file != nullptr) {
        raw_.dropped_files.push_back({e.drop.file});
        SDL_free(e.drop.file);
      }
      return true;
    case SDL_QUIT:
      close_requested_ = true;
      raw_.viewport_mut().close_requested = true;
      return true;
    case SDL_WINDOWEVENT: {
      auto& vp = raw_.viewport_mut();
      switch (e.window.event) {
        case SDL_WINDOWEVENT_FOCUS_GAINED:
        case SDL_WINDOWEVENT_FOCUS_LOST:
          focused_ = e.window.event == SDL_WINDOWEVENT_FOCUS_GAINED;
          vp.focused = focused_;
          events.push_back(WindowFocusedEvent{focused_});
          if (!focused_) modifiers_ = {};
          return true;
        case SDL_WINDOWEVENT_LEAVE:
          events.push_back(PointerGoneEvent{});
          return true;
        case SDL_WINDOWEVENT_CLOSE:
          close_requested_ = true;
          vp.close_requested = true;
          return true;
        case SDL_WINDOWEVENT_MINIMIZED:
          vp.minimized = true;
          return true;
        case SDL_WINDOWEVENT_MAXIMIZED:
          vp.maximized = true;
          vp.minimized = false;
          return true;
        case SDL_WINDOWEVENT_RESTORED:
          vp.minimized = false;
          vp.maximized = false;
          return true;
        default:
          return false;
      }
    }
    default:
      return false;
  }
}

RawInput SdlInput::take_raw_input(double time) {
  RawInput out = std::move(raw_);
  raw_ = RawInput{};
  // Window state persists between frames; only events and drops are one-shot.
  raw_.viewports[out.viewport_id] = out.viewport();
  raw_.viewports[out.viewport_id].close_requested = false;
  out.time = time;
  out.modifiers = modifiers_;
  out.focused = focused_;
  if (window_size_points_) {
    out.screen_rect = Rect::from_min_size({0, 0}, *window_size_points_);
    out.viewport_mut().inner_rect = out.screen_rect;
  }
  out.viewport_mut().native_pixels_per_point = pixels_per_point_;
  return out;
}

}  // namespace platform::gui
