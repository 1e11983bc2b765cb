// The process-wide colour emoji font set: which sources exist (the system's colour emoji font, found through
// fontconfig, and the colour font the application supplies, each admitted after a few checks), the
// width-to-height ratio of a typical emoji picture, and whether pictures are made synchronously. Built once
// from a configuration that the application sets before the first emoji is drawn.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct hb_face_t;

namespace tandrel::emoji {

// Premultiplied RGBA, rows top to bottom; pixels.size() == width * height * 4.
struct EmojiPicture {
  std::vector<uint8_t> pixels;
  size_t width = 0;
  size_t height = 0;
};

// One parsed colour font; never changed once built.
struct ColourFont {
  std::span<const uint8_t> data;  // lives for the process
  uint32_t index = 0;
  std::string name;
  float baseline_shift = 0;  // em, down
  std::shared_ptr<hb_face_t> shaping;
};

struct SystemSource {
  bool operator==(const SystemSource&) const = default;
};
using EmojiSource = std::variant<SystemSource, std::shared_ptr<const ColourFont>>;

struct EmojiConfig {
  std::optional<std::span<const uint8_t>> font_data;
  bool system_font_first = true;
  bool synchronous = false;

  // The first value set (or defaulted by the first get) stays for the process.
  static void set(EmojiConfig config);
  static const EmojiConfig& get();
};

enum class FontRefusal : uint8_t { NotAFont, NoBitmapStrikes, NoEmoji, NoColourBitmaps };
std::string_view message(FontRefusal r);

// Checks colour font bytes in order: a font, with bitmap strikes, mapping U+1F600, to a colour bitmap.
[[nodiscard]] std::expected<std::shared_ptr<const ColourFont>, FontRefusal> load_colour_font(
    std::span<const uint8_t> data, std::string name);

struct EmojiFonts {
  std::vector<EmojiSource> sources;
  float aspect = 1.0f;
  bool synchronous = false;

  static const EmojiFonts& get();
  static EmojiFonts load(const EmojiConfig& config);
  bool has_source() const { return !sources.empty(); }
};

// The application's colour emoji font: Noto Color Emoji from the system's package, mapped for the process;
// none when the file is missing.
std::optional<std::span<const uint8_t>> bundled_font();

}  // namespace tandrel::emoji
