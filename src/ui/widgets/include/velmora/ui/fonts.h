// The window's fonts: the framework's four interface weights ("inter" ... "inter-bold", backed by the
// desktop's interface family when the user prefers it) plus four families of our own,
// "velmora-tabular-inter" ... "velmora-tabular-inter-bold", whose first font is always the built-in Inter
// at that weight, followed by the same fallback chain. The desktop's font-rendering settings apply to every
// font. Installing again replaces the context's fonts.
#pragma once

#include <cstdint>

#include "platform/gui/context/context.h"
#include "platform/gui/text/font_definitions.h"
#include "tandrel/fonts/fonts.h"
#include "tandrel/shell/font_settings.h"

namespace velmora::ui {

// The interface-font setting as a process-wide byte: 0 the desktop's interface font, anything else Inter.
void set_interface_font_flag(std::uint8_t flag) noexcept;
[[nodiscard]] std::uint8_t interface_font_flag() noexcept;

// The process-wide request to install the fonts again (the desktop's font settings changed); any thread may
// ask, the per-frame update takes it and, when it was set, calls install_fonts.
void request_font_reinstall() noexcept;
[[nodiscard]] bool take_font_reinstall_request() noexcept;

// "velmora-tabular-" + the family name of weight 0 (regular) ... 3 (bold); larger indices name bold.
[[nodiscard]] platform::gui::FontFamily tabular_font_family(std::uint8_t weight);

// The definitions for a flag over the given machine fonts, with the rendering settings applied.
[[nodiscard]] platform::gui::FontDefinitions window_font_definitions(std::uint8_t flag,
                                                                     const tandrel::fonts::SystemFonts& system,
                                                                     const tandrel::shell::FontSettings& settings);
// The desktop's rendering settings as the toolkit's per-font overrides.
[[nodiscard]] platform::gui::FontRenderOverrides toolkit_render_overrides(const tandrel::shell::FontSettings& settings);
// Builds from the process's fonts and the current flag and installs them (from the next pass on).
void install_fonts(platform::gui::Context& ctx);

}  // namespace velmora::ui
