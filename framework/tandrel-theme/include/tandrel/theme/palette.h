// Palette files of the themes folder: a JSON object with "base" (dark or light) and "colors" (colour key to
// colour text, "#rrggbb" or "#rrggbbaa"). The reader refuses files above 64 KiB before parsing, any other
// top-level field, and every value it cannot read; each refusal is a PaletteError with its message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/gui/core/color.h"

namespace tandrel::theme {

inline constexpr std::size_t kPaletteFileLimit = 64 * 1024;

enum class PaletteBase : std::uint8_t { Dark, Light };

struct PaletteFile {
  PaletteBase base = PaletteBase::Dark;
  std::map<std::string, platform::gui::Color32, std::less<>> colors;
  friend bool operator==(const PaletteFile&, const PaletteFile&) = default;
};

class PaletteError {
 public:
  enum class Kind : std::uint8_t { TooLarge, NotJson, NotAnObject, UnknownField, MissingValue, InvalidBase, InvalidColor };

  PaletteError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}
  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] std::string message() const;

 private:
  Kind kind_;
  std::string detail_;
};

// "#" and six or eight hex digits (any case); eight digits carry alpha, which premultiplies the colour.
[[nodiscard]] std::optional<platform::gui::Color32> parse_hex_color(std::string_view text) noexcept;

[[nodiscard]] std::expected<PaletteFile, PaletteError> read_palette_file(std::string_view text);

}  // namespace tandrel::theme
