// Fonts for the text tests, by their Debian paths (the packages are in scripts/packages/gui.txt), so every
// machine lays out with the same faces whatever else fontconfig knows.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/gui/text/font_definitions.h"

namespace platform::gui::testing {

inline constexpr const char* kMonoPath = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";
inline constexpr const char* kSansPath = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
inline constexpr const char* kArabicPath = "/usr/share/fonts/truetype/noto/NotoSansArabic-Regular.ttf";
inline constexpr const char* kHebrewPath = "/usr/share/fonts/truetype/noto/NotoSansHebrew-Regular.ttf";
inline constexpr const char* kDevanagariPath = "/usr/share/fonts/truetype/noto/NotoSansDevanagari-Regular.ttf";
inline constexpr const char* kThaiPath = "/usr/share/fonts/truetype/noto/NotoSansThai-Regular.ttf";
inline constexpr const char* kEmojiPath = "/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf";
inline constexpr const char* kVariablePath = "/usr/share/fonts/truetype/inter-vf/Inter-roman.var.ttf";

inline FontData load_font(const char* path) {
  auto d = FontData::from_file(path);
  EXPECT_TRUE(d.has_value()) << "missing test font " << path;
  return d ? std::move(*d) : FontData{};
}

// Proportional: DejaVu Sans, then Arabic, Hebrew, Devanagari, Thai and colour emoji. Monospace: DejaVu Sans Mono
// with the same fallbacks.
inline FontDefinitions test_definitions() {
  FontDefinitions defs = FontDefinitions::empty();
  defs.font_data["sans"] = load_font(kSansPath);
  defs.font_data["mono"] = load_font(kMonoPath);
  defs.font_data["arabic"] = load_font(kArabicPath);
  defs.font_data["hebrew"] = load_font(kHebrewPath);
  defs.font_data["devanagari"] = load_font(kDevanagariPath);
  defs.font_data["thai"] = load_font(kThaiPath);
  defs.font_data["emoji"] = load_font(kEmojiPath);
  defs.families[FontFamily::proportional()] = {"sans", "arabic", "hebrew", "devanagari", "thai", "emoji"};
  defs.families[FontFamily::monospace()] = {"mono", "arabic", "hebrew", "devanagari", "thai", "emoji"};
  return defs;
}

}  // namespace platform::gui::testing
