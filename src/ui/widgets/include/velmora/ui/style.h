// The toolkit's own pieces (text fields, scroll bars, windows, menus, tooltips, selections, widget frames)
// drawn in the application's palette: the stock dark or light look recoloured, with the window's text
// sizes and spacing.
#pragma once

#include "platform/gui/context/context.h"
#include "tandrel/theme/palette.h"

namespace velmora::ui {

// `base` with the look, colours, text sizes and spacing of the palette.
[[nodiscard]] platform::gui::Style palette_style_over(platform::gui::Style base, const tandrel::theme::Palette& palette,
                                                      platform::gui::TextRenderOptions text_rendering);
// Replaces the context's style for the theme in effect; used from the next pass on.
void apply_palette_style(platform::gui::Context& ctx, const tandrel::theme::Palette& palette);

}  // namespace velmora::ui
