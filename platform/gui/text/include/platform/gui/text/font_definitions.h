// Font definitions: named font data (bytes owned, borrowed or mapped, face index, variation coordinates,
// size and baseline tweaks, per-font render overrides) and families, each an ordered list of font names
// that are tried per character. The defaults are fonts found on the system through fontconfig; fonts that
// are not installed are left out, never an error.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gui/core/text_format.h"

namespace platform::gui {

enum class FontError : uint8_t { NotFound, Unreadable, NotAFont, NoSuchFace };
std::string_view message(FontError e);
inline std::string_view to_string(FontError e) { return message(e); }

// Corrections for fonts that must sit with another: scale multiplies the size; the baseline moves down by
// y_offset_factor x size plus y_offset points.
struct FontTweak {
  float scale = 1.0f;
  float y_offset_factor = 0.0f;
  float y_offset = 0.0f;
  bool operator==(const FontTweak&) const = default;
};

// Outline hinting: off, light (vertical only, keeps shapes and advances) or full.
struct Hinting {
  bool enabled = true;
  bool light = true;
  bool operator==(const Hinting&) const = default;
};

// The renderer's global switches; each font may override them.
struct TextRenderOptions {
  Hinting hinting;
  // Glyph images at quarter-pixel pen positions rather than snapped to whole pixels.
  bool subpixel_positioning = true;
  // Thickens thin stems at small sizes.
  bool stem_darkening = false;
  bool operator==(const TextRenderOptions&) const = default;
};

struct FontRenderOverrides {
  std::optional<Hinting> hinting = std::nullopt;
  std::optional<bool> subpixel_positioning = std::nullopt;
  std::optional<bool> stem_darkening = std::nullopt;

  TextRenderOptions resolve(const TextRenderOptions& global) const {
    return {hinting.value_or(global.hinting), subpixel_positioning.value_or(global.subpixel_positioning),
            stem_darkening.value_or(global.stem_darkening)};
  }
  bool operator==(const FontRenderOverrides&) const = default;
};

class FontData {
 public:
  FontData() = default;
  static FontData from_owned(std::vector<uint8_t> bytes);
  // The bytes must outlive every copy and every Fonts built from it (program data, a mapping never undone).
  static FontData from_static(std::span<const uint8_t> bytes);
  // Maps the file read-only; the mapping lives as long as any copy.
  [[nodiscard]] static std::expected<FontData, FontError> from_file(const std::string& path);

  std::span<const uint8_t> bytes() const { return bytes_; }
  // Same bytes (not just equal ones), index, coordinates, tweak and overrides.
  bool operator==(const FontData& o) const;

  uint32_t index = 0;
  FontVariations variations;
  FontTweak tweak;
  FontRenderOverrides render;

 private:
  std::shared_ptr<const void> keeper_;
  std::span<const uint8_t> bytes_;
};

struct FontDefinitions {
  std::map<std::string, FontData> font_data;
  std::map<FontFamily, std::vector<std::string>> families;

  // Proportional and monospace faces of the system with fallbacks for other scripts, symbols and emoji,
  // found once per process. Families always exist, possibly empty.
  static FontDefinitions default_definitions();
  static FontDefinitions empty();
  bool operator==(const FontDefinitions&) const = default;
};

// What a font file's face holds, for callers that check fonts before installing them.
struct FontFaceInfo {
  uint32_t num_faces = 0;
  uint32_t glyph_count = 0;
  uint32_t units_per_em = 0;
  std::string family_name;
  bool color = false;
  bool variable = false;
};

// Reads the face at `index`; refuses bytes that are not a font or lack the face.
[[nodiscard]] std::expected<FontFaceInfo, FontError> inspect_font(std::span<const uint8_t> bytes, uint32_t index = 0);

}  // namespace platform::gui
