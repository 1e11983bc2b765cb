// The application's logo for its notifications: the configured PNG, centred on a square of the background
// colour with a margin, written once per start as "notification-logo.png" in a folder named by the
// application id under the user's data folder. The server shows it as the sender's icon.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "tandrel/notifications/records.h"

namespace tandrel::notifications::logo {

struct DecodedLogo {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// Sides 1 to 1024; palette, grey, 16-bit and low-bit images are turned into 8-bit RGBA.
[[nodiscard]] std::optional<DecodedLogo> decode_logo(std::span<const std::uint8_t> png);

// The square: side m + 2 × ceil(m / 8) for the longer side m, the logo blended over the colour.
struct Square {
  std::uint32_t side = 0;
  std::vector<std::uint8_t> rgb;
};
[[nodiscard]] Square render(const DecodedLogo& logo, Rgb background);
// Deterministic PNG bytes of the square (8-bit RGB, not interlaced).
[[nodiscard]] std::vector<std::uint8_t> encode(const Square& square);

// The file's path when it holds the current rendering; nothing without a logo or when writing failed.
[[nodiscard]] std::optional<std::filesystem::path> write_logo(const NotifierConfig& config);

}  // namespace tandrel::notifications::logo
