#include "platform/gui/input/key.h"

#include <array>

namespace platform::gui {
namespace {

constexpr std::array<std::string_view, kKeyCount> kNames = {
    "ArrowDown", "ArrowLeft", "ArrowRight", "ArrowUp", "Escape",   "Tab",  "Backspace", "Enter", "Space", "Insert",
    "Delete",    "Home",      "End",        "PageUp",  "PageDown", "Copy", "Cut",       "Paste", ":",     ",",
    "\\",        "/",         "|",          "?",       "!",        "[",    "]",         "{",     "}",     "`",
    "-",         ".",         "+",          "=",       ";",        "'",    "0",         "1",     "2",     "3",
    "4",         "5",         "6",          "7",       "8",        "9",    "A",         "B",     "C",     "D",
    "E",         "F",         "G",          "H",       "I",        "J",    "K",         "L",     "M",     "N",
    "O",         "P",         "Q",          "R",       "S",        "T",    "U",         "V",     "W",     "X",
    "Y",         "Z",         "F1",         "F2",      "F3",       "F4",   "F5",        "F6",    "F7",    "F8",
    "F9",        "F10",       "F11",        "F12",     "F13",      "F14",  "F15",       "F16",   "F17",   "F18",
    "F19",       "F20",
};

}  // namespace

std::string_view name(Key key) {
  auto i = size_t(key);
  return i < kNames.size() ? kNames[i] : "";
}

std::optional<Key> key_from_name(std::string_view n) {
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == n) return Key(i);
  }
  return std::nullopt;
}

}  // namespace platform::gui
