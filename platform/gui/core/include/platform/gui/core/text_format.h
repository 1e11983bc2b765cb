// What text is laid out from: font families and ids, per-section formats and the layout job. Plain values
// (comparable and hashable) so a job can key the layout cache; the text engine turns a job into a Galley.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/gui/core/color.h"
#include "platform/gui/core/geometry.h"
#include "platform/gui/core/style_types.h"

namespace platform::gui {

struct FontFamily {
  enum class Kind : uint8_t { Proportional, Monospace, Name };
  Kind kind = Kind::Proportional;
  std::string name;  // only for Kind::Name

  static FontFamily proportional() { return {Kind::Proportional, {}}; }
  static FontFamily monospace() { return {Kind::Monospace, {}}; }
  static FontFamily named(std::string name) { return {Kind::Name, std::move(name)}; }
  auto operator<=>(const FontFamily&) const = default;
};

struct FontId {
  float size = 14.0f;  // in points
  FontFamily family;

  static FontId proportional(float size) { return {size, FontFamily::proportional()}; }
  static FontId monospace(float size) { return {size, FontFamily::monospace()}; }
  bool operator==(const FontId&) const = default;
};

// A four-byte OpenType tag such as "wght"; tag("wght") packs it big-endian as the font tables do.
using FontTag = uint32_t;
constexpr FontTag font_tag(std::string_view t) {
  return t.size() == 4 ? (FontTag(uint8_t(t[0])) << 24) | (FontTag(uint8_t(t[1])) << 16) |
                             (FontTag(uint8_t(t[2])) << 8) | FontTag(uint8_t(t[3]))
                       : 0;
}

// Variable-font design coordinates, e.g. {{font_tag("wght"), 600}}.
using FontVariations = std::vector<std::pair<FontTag, float>>;

struct TextFormat {
  FontId font_id;
  // Applied over the font's own coordinates (same tag: the format wins).
  FontVariations variations;
  float extra_letter_spacing = 0.0f;
  // Height of rows holding this text; none means the font's row height (ascent - descent + line gap).
  std::optional<float> line_height;
  // The placeholder colour takes the text shape's fallback colour when painted.
  Color32 color = Color32::placeholder();
  Color32 background = Color32::transparent();
  bool italics = false;
  Stroke underline;
  Stroke strikethrough;
  // Where glyphs smaller than their row sit in it.
  Align valign = Align::Min;

  static TextFormat simple(FontId font_id, Color32 color) {
    TextFormat f;
    f.font_id = std::move(font_id);
    f.color = color;
    return f;
  }
  bool operator==(const TextFormat&) const = default;
};

struct LayoutSection {
  // Horizontal space before the section's first row, in points.
  float leading_space = 0.0f;
  // Byte range into LayoutJob::text.
  std::pair<size_t, size_t> byte_range{0, 0};
  TextFormat format;
  bool operator==(const LayoutSection&) const = default;
};

inline constexpr char32_t kEllipsis = U'\u2026';

struct TextWrapping {
  float max_width = std::numeric_limits<float>::infinity();
  // Rows beyond this are cut; the last kept row then ends in the overflow character.
  size_t max_rows = std::numeric_limits<size_t>::max();
  // True: break between any two characters. False: break at line-break opportunities, and inside a word
  // only when the word alone is wider than a row.
  bool break_anywhere = false;
  std::optional<char32_t> overflow_character = kEllipsis;

  static TextWrapping wrap_at_width(float width) {
    TextWrapping w;
    w.max_width = width;
    return w;
  }
  // One row, cut with "…" when too wide.
  static TextWrapping truncate_at_width(float width) {
    TextWrapping w;
    w.max_width = width;
    w.max_rows = 1;
    w.break_anywhere = true;
    return w;
  }
  bool operator==(const TextWrapping&) const = default;
};

struct LayoutJob {
  std::string text;
  std::vector<LayoutSection> sections;
  TextWrapping wrap;
  float first_row_min_height = 0.0f;
  // False: "\n" neither breaks the row nor yields a glyph.
  bool break_on_newline = true;
  Align halign = Align::Min;
  // Stretch every wrapped row but a paragraph's last to the wrap width.
  bool justify = false;
  // Positions and sizes on the 1/32-point grid.
  bool round_output_to_gui = true;

  static LayoutJob simple(std::string text, FontId font_id, Color32 color, float wrap_width);
  static LayoutJob simple_singleline(std::string text, FontId font_id, Color32 color);
  static LayoutJob single_section(std::string text, TextFormat format);
  // Appends text with its own format; an empty text still records its leading space.
  void append(std::string_view text, float leading_space, TextFormat format);
  bool is_empty() const { return text.empty(); }
  // The format in force at a byte offset (the last section's when past the end).
  const TextFormat* format_at(size_t byte_offset) const;
  bool operator==(const LayoutJob&) const = default;
};

// 64-bit hash of every field; equal jobs hash equally.
uint64_t hash_layout_job(const LayoutJob& job);

}  // namespace platform::gui
