// Logical keys, modifier sets and pointer buttons. Key names are stable and short: single characters for
// letters, digits and punctuation ("A", "7", "+"), words for the rest ("Enter", "ArrowUp", "F10").
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform::gui {

enum class Key : uint8_t {
  // Commands
  ArrowDown,
  ArrowLeft,
  ArrowRight,
  ArrowUp,
  Escape,
  Tab,
  Backspace,
  Enter,
  Space,
  Insert,
  Delete,
  Home,
  End,
  PageUp,
  PageDown,
  Copy,
  Cut,
  Paste,
  // Punctuation
  Colon,
  Comma,
  Backslash,
  Slash,
  Pipe,
  Questionmark,
  Exclamationmark,
  OpenBracket,
  CloseBracket,
  OpenCurlyBracket,
  CloseCurlyBracket,
  Backtick,
  Minus,
  Period,
  Plus,
  Equals,
  Semicolon,
  Quote,
  // Digits
  Num0,
  Num1,
  Num2,
  Num3,
  Num4,
  Num5,
  Num6,
  Num7,
  Num8,
  Num9,
  // Letters
  A,
  B,
  C,
  D,
  E,
  F,
  G,
  H,
  I,
  J,
  K,
  L,
  M,
  N,
  O,
  P,
  Q,
  R,
  S,
  T,
  U,
  V,
  W,
  X,
  Y,
  Z,
  // Function keys
  F1,
  F2,
  F3,
  F4,
  F5,
  F6,
  F7,
  F8,
  F9,
  F10,
  F11,
  F12,
  F13,
  F14,
  F15,
  F16,
  F17,
  F18,
  F19,
  F20,
};

inline constexpr int kKeyCount = int(Key::F20) + 1;

std::string_view name(Key key);
std::optional<Key> key_from_name(std::string_view name);

struct Modifiers {
  bool alt = false;
  bool ctrl = false;
  bool shift = false;
  bool mac_cmd = false;  // the Command key on Mac; always false elsewhere
  bool command = false;  // the platform's command modifier: Ctrl here, Cmd on Mac

  static constexpr Modifiers none() { return {}; }
  static constexpr Modifiers ctrl_only() { return {false, true, false, false, true}; }
  static constexpr Modifiers shift_only() { return {false, false, true, false, false}; }
  static constexpr Modifiers alt_only() { return {true, false, false, false, false}; }
  constexpr bool is_none() const { return !alt && !ctrl && !shift && !mac_cmd && !command; }
  constexpr bool any() const { return !is_none(); }
  // Ctrl or Command, wherever the platform puts its shortcuts.
  constexpr bool command_like() const { return ctrl || command || mac_cmd; }
  constexpr bool operator==(const Modifiers&) const = default;
};

enum class PointerButton : uint8_t { Primary, Secondary, Middle, Extra1, Extra2 };
inline constexpr int kPointerButtonCount = 5;

}  // namespace platform::gui
