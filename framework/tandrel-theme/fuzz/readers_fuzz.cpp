// Palette files and cached themes come from the user's folder and settings file: their readers must turn
// any bytes into a palette or an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "tandrel/theme/palette.h"
#include "tandrel/theme/presets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tandrel::theme;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parse_palette_file(text);
  (void)parse_hex_color(text);
  (void)is_palette_file_name(text);
  (void)palette_display_name(text);
  const auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!json.is_discarded()) (void)read_cached_theme(json);
  return 0;
}
