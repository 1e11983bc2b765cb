// The framework's fonts: one call builds the toolkit's font definitions with the interface face at four
// weights under fixed names ("inter", "inter-medium", "inter-semibold", "inter-bold"), whichever face backs
// them (the built-in Inter variable face or the desktop's interface family), optional extra and local
// faces, the monospace choice, and the system's fallback faces for every script appended to every family.
// Building never fails; font bytes are never copied.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/gui/core/text_format.h"
#include "platform/gui/text/font_definitions.h"
#include "tandrel/fonts/system.h"

namespace tandrel::fonts {

// The Inter variable face built into the program (axes opsz 14-32, wght 100-900).
std::span<const uint8_t> builtin_inter();

// "inter", "inter-medium", "inter-semibold", "inter-bold".
std::string_view font_name(FontWeight w);
// The proportional family for Regular, the named family of the weight's font name otherwise.
platform::gui::FontFamily weight_family(FontWeight w);

struct MonospaceChoice {
  enum class Kind : uint8_t { Default, Interface, Custom };
  Kind kind = Kind::Default;
  std::string name;  // Custom only
  platform::gui::FontData data;
};

struct FontSetup {
  std::vector<FontWeight> weights{kFontWeights.begin(), kFontWeights.end()};
  std::vector<std::pair<std::string, platform::gui::FontData>> extra_fonts;
  MonospaceChoice monospace;
  std::optional<std::array<platform::gui::FontData, 4>> local_faces;
  float local_centre = kInterCentre;
  bool use_system_interface_font = false;
  bool system_fallbacks = true;
};

// What install() reads from the machine; the defaults are the process-wide results.
struct SystemFonts {
  const std::optional<SystemInterfaceFont>* interface_font = nullptr;
  const std::vector<FallbackFace>* fallbacks = nullptr;
  platform::gui::FontDefinitions toolkit_defaults;
};

platform::gui::FontDefinitions install(const FontSetup& setup);
// The same with the machine's fonts given (tests, or callers that scanned already).
platform::gui::FontDefinitions install(const FontSetup& setup, const SystemFonts& system);

platform::gui::FontId weighted_font(FontWeight w, float size);
platform::gui::FontData font_data_for_weight(FontWeight w, const std::optional<SystemInterfaceFont>& system_font);

}  // namespace tandrel::fonts
