// What the window's toolkit context needs once, when the window is created, before anything is drawn:
// the fonts, the image loaders, and the bytes of the built-in icons and of the title bar's icons.
#pragma once

#include "platform/gui/context/context.h"

namespace velmora::ui {

void setup_ui_context(platform::gui::Context& ctx);

}  // namespace velmora::ui
