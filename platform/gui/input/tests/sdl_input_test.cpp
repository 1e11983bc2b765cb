#include "platform/gui/input/sdl_input.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstring>

namespace platform::gui {
namespace {

SDL_Event key_event(bool down, SDL_Keycode sym, SDL_Scancode scan, uint16_t mod, bool repeat = false) {
  SDL_Event e{};
  e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
  e.key.keysym.sym = sym;
  e.key.keysym.scancode = scan;
  e.key.keysym.mod = mod;
  e.key.repeat = repeat;
  return e;
}

SDL_Event wheel(float x, float y, uint32_t direction = SDL_MOUSEWHEEL_NORMAL) {
  SDL_Event e{};
  e.type = SDL_MOUSEWHEEL;
  e.wheel.preciseX = x;
  e.wheel.preciseY = y;
  e.wheel.x = int(x);
  e.wheel.y = int(y);
  e.wheel.direction = direction;
  return e;
}

SDL_Event text_event(uint32_t type, const char* text) {
  SDL_Event e{};
  e.type = type;
  if (type == SDL_TEXTINPUT) {
    std::strncpy(e.text.text, text, sizeof e.text.text - 1);
  } else {
    std::strncpy(e.edit.text, text, sizeof e.edit.text - 1);
  }
  return e;
}

SDL_Event button(bool down, uint8_t b, int x, int y) {
  SDL_Event e{};
  e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
  e.button.button = b;
  e.button.x = x;
  e.button.y = y;
  return e;
}

SDL_Event window_event(uint8_t ev) {
  SDL_Event e{};
  e.type = SDL_WINDOWEVENT;
  e.window.event = ev;
  return e;
}

std::vector<Event> translate(std::vector<SDL_Event> in, Clipboard& clip, float scale = 1, float ppp = 1) {
  SdlInput input(clip);
  input.set_scale(scale, ppp);
  for (const auto& e : in) input.on_event(e);
  return input.take_raw_input(0).events;
}

TEST(SdlInput, KeysTranslateWithPhysicalKeysAndModifiers) {
  MemoryClipboard clip;
  struct Case {
    const char* name;
    SDL_Event in;
    Key key;
    std::optional<Key> physical;
    bool pressed;
    bool repeat;
    Modifiers mods;
  } cases[] = {
      {"a on azerty is q physically", key_event(true, SDLK_a, SDL_SCANCODE_Q, 0), Key::A, Key::Q, true, false, {}},
      {"enter", key_event(true, SDLK_RETURN, SDL_SCANCODE_RETURN, 0), Key::Enter, Key::Enter, true, false, {}},
      {"keypad enter",
       key_event(true, SDLK_KP_ENTER, SDL_SCANCODE_KP_ENTER, 0),
       Key::Enter,
       Key::Enter,
       true,
       false,
       {}},
      {"shift+tab up", key_event(false, SDLK_TAB, SDL_SCANCODE_TAB, KMOD_LSHIFT), Key::Tab, Key::Tab, false, false,
       Modifiers::shift_only()},
      {"ctrl+f repeat", key_event(true, SDLK_f, SDL_SCANCODE_F, KMOD_RCTRL, true), Key::F, Key::F, true, true,
       Modifiers::ctrl_only()},
      {"alt+f10", key_event(true, SDLK_F10, SDL_SCANCODE_F10, KMOD_LALT), Key::F10, Key::F10, true, false,
       Modifiers::alt_only()},
      {"plus", key_event(true, SDLK_PLUS, SDL_SCANCODE_EQUALS, KMOD_LSHIFT), Key::Plus, Key::Equals, true, false,
       Modifiers::shift_only()},
      {"digit", key_event(true, SDLK_7, SDL_SCANCODE_7, 0), Key::Num7, Key::Num7, true, false, {}},
      {"page down",
       key_event(true, SDLK_PAGEDOWN, SDL_SCANCODE_PAGEDOWN, 0),
       Key::PageDown,
       Key::PageDown,
       true,
       false,
       {}},
      {"question mark", key_event(true, SDLK_QUESTION, SDL_SCANCODE_SLASH, KMOD_SHIFT), Key::Questionmark, Key::Slash,
       true, false, Modifiers::shift_only()},
  };
  for (const auto& c : cases) {
    auto out = translate({c.in}, clip);
    ASSERT_EQ(out.size(), 1u) << c.name;
    const auto& k = std::get<KeyEvent>(out[0]);
    EXPECT_EQ(k.key, c.key) << c.name;
    EXPECT_EQ(k.physical_key, c.physical) << c.name;
    EXPECT_EQ(k.pressed, c.pressed) << c.name;
    EXPECT_EQ(k.repeat, c.repeat) << c.name;
    EXPECT_EQ(k.modifiers, c.mods) << c.name;
  }
  EXPECT_TRUE(translate({key_event(true, SDLK_CAPSLOCK, SDL_SCANCODE_CAPSLOCK, 0)}, clip).empty());
}

TEST(SdlInput, ClipboardShortcuts) {
  MemoryClipboard clip;
  auto kinds = [](const std::vector<Event>& evs) {
    std::vector<size_t> idx;
    for (const auto& e : evs) idx.push_back(e.index());
    return idx;
  };
  const size_t kKey = Event(KeyEvent{}).index(), kCopy = Event(CopyEvent{}).index(), kCut = Event(CutEvent{}).index(),
               kPaste = Event(PasteEvent{}).index();
  EXPECT_EQ(kinds(translate({key_event(true, SDLK_c, SDL_SCANCODE_C, KMOD_LCTRL)}, clip)),
            (std::vector<size_t>{kKey, kCopy}));
  EXPECT_EQ(kinds(translate({key_event(true, SDLK_x, SDL_SCANCODE_X, KMOD_LCTRL)}, clip)),
            (std::vector<size_t>{kKey, kCut}));
  // An empty clipboard: the key event arrives, no paste.
  EXPECT_EQ(kinds(translate({key_event(true, SDLK_v, SDL_SCANCODE_V, KMOD_LCTRL)}, clip)), (std::vector<size_t>{kKey}));
  clip.set_text("hello");
  auto out = translate({key_event(true, SDLK_v, SDL_SCANCODE_V, KMOD_LCTRL)}, clip);
  ASSERT_EQ(kinds(out), (std::vector<size_t>{kKey, kPaste}));
  EXPECT_EQ(std::get<PasteEvent>(out[1]).text, "hello");
  // Not mapped: Shift+Insert, a plain V, Ctrl+Shift+V, and key releases.
  EXPECT_EQ(kinds(translate({key_event(true, SDLK_INSERT, SDL_SCANCODE_INSERT, KMOD_LSHIFT)}, clip)),
            (std::vector<size_t>{kKey}));
  EXPECT_EQ(kinds(translate({key_event(true, SDLK_v, SDL_SCANCODE_V, 0)}, clip)), (std::vector<size_t>{kKey}));
  EXPECT_EQ(kinds(translate({key_event(true, SDLK_v, SDL_SCANCODE_V, KMOD_LCTRL | KMOD_LSHIFT)}, clip)),
            (std::vector<size_t>{kKey}));
  EXPECT_EQ(kinds(translate({key_event(false, SDLK_v, SDL_SCANCODE_V, KMOD_LCTRL)}, clip)),
            (std::vector<size_t>{kKey}));
}

TEST(SdlInput, WheelKeepsLinesAndDirection) {
  MemoryClipboard clip;
  struct Case {
    const char* name;
    SDL_Event in;
    Vec2 delta;
  } cases[] = {
      {"up one notch", wheel(0, 1), {0, 1}},
      {"down two", wheel(0, -2), {0, -2}},
      {"precise half line", wheel(0, 0.5f), {0, 0.5f}},
      {"right", wheel(1, 0), {-1, 0}},
      {"flipped (natural scrolling)", wheel(0, 1, SDL_MOUSEWHEEL_FLIPPED), {0, -1}},
  };
  for (const auto& c : cases) {
    auto out = translate({c.in}, clip);
    ASSERT_EQ(out.size(), 1u) << c.name;
    const auto& w = std::get<MouseWheelEvent>(out[0]);
    EXPECT_EQ(w.unit, MouseWheelUnit::Line) << c.name;
    EXPECT_EQ(w.phase, TouchPhase::Move) << c.name;
    EXPECT_EQ(w.delta, c.delta) << c.name;
  }
  // Modifiers held at the time travel with the wheel event.
  auto out = translate({key_event(true, SDLK_LSHIFT, SDL_SCANCODE_LSHIFT, KMOD_LSHIFT), wheel(0, 1)}, clip);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(std::get<MouseWheelEvent>(out[0]).modifiers.shift);
}

TEST(SdlInput, TextAndImeComposition) {
  MemoryClipboard clip;
  auto out = translate({text_event(SDL_TEXTINPUT, "é😀")}, clip);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<TextEvent>(out[0]).text, "é😀");
  EXPECT_TRUE(translate({text_event(SDL_TEXTINPUT, "\t")}, clip).empty());

  out = translate(
      {text_event(SDL_TEXTEDITING, "に"), text_event(SDL_TEXTEDITING, "にほ"), text_event(SDL_TEXTINPUT, "日本")},
      clip);
  using K = ImeEvent::Kind;
  std::vector<std::pair<K, std::string>> expected = {
      {K::Enabled, ""}, {K::Preedit, "に"}, {K::Preedit, "にほ"}, {K::Commit, "日本"}, {K::Disabled, ""}};
  ASSERT_EQ(out.size(), expected.size());
  for (size_t i = 0; i < out.size(); ++i) {
    const auto& ime = std::get<ImeEvent>(out[i]);
    EXPECT_EQ(ime.kind, expected[i].first) << i;
    EXPECT_EQ(ime.text, expected[i].second) << i;
  }
  EXPECT_TRUE(translate({text_event(SDL_TEXTEDITING, "")}, clip).empty());
}

TEST(SdlInput, PointerInPointsButtonsAndWindowState) {
  MemoryClipboard clip;
  SDL_Event motion{};
  motion.type = SDL_MOUSEMOTION;
  motion.motion.x = 100;
  motion.motion.y = 50;
  motion.motion.xrel = 3;
  motion.motion.yrel = -2;
  // Window units are pixels here; at 2 pixels per point, (100, 50) is (50, 25).
  auto out = translate({motion, button(true, SDL_BUTTON_RIGHT, 100, 50), button(false, SDL_BUTTON_X2, 10, 10),
                        window_event(SDL_WINDOWEVENT_LEAVE), window_event(SDL_WINDOWEVENT_FOCUS_LOST)},
                       clip, 1, 2);
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(std::get<PointerMovedEvent>(out[0]).pos, (Pos2{50, 25}));
  EXPECT_EQ(std::get<MouseMovedEvent>(out[1]).delta, (Vec2{3, -2}));
  EXPECT_EQ(std::get<PointerButtonEvent>(out[2]).button, PointerButton::Secondary);
  EXPECT_TRUE(std::get<PointerButtonEvent>(out[2]).pressed);
  EXPECT_EQ(std::get<PointerButtonEvent>(out[3]).button, PointerButton::Extra2);
  EXPECT_EQ(std::get<PointerButtonEvent>(out[3]).pos, (Pos2{5, 5}));
  EXPECT_TRUE(std::holds_alternative<PointerGoneEvent>(out[4]));
  EXPECT_FALSE(std::get<WindowFocusedEvent>(out[5]).focused);

  SdlInput input(clip);
  input.set_window_size_points({640, 480});
  SDL_Event drop{};
  drop.type = SDL_DROPFILE;
  const char path[] = "/tmp/photo.jpg";
  drop.drop.file = static_cast<char*>(SDL_malloc(sizeof path));
  std::memcpy(drop.drop.file, path, sizeof path);
  input.on_event(drop);
  input.on_event(window_event(SDL_WINDOWEVENT_CLOSE));
  RawInput raw = input.take_raw_input(1.5);
  ASSERT_EQ(raw.dropped_files.size(), 1u);
  EXPECT_EQ(raw.dropped_files[0].path, "/tmp/photo.jpg");
  EXPECT_TRUE(raw.viewport().close_requested);
  EXPECT_EQ(raw.screen_rect, (Rect{{0, 0}, {640, 480}}));
  EXPECT_EQ(raw.time, 1.5);
  RawInput next = input.take_raw_input(1.6);
  EXPECT_TRUE(next.dropped_files.empty());
  EXPECT_FALSE(next.viewport().close_requested);
}

}  // namespace
}  // namespace platform::gui
