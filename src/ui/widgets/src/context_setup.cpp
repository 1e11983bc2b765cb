#include "velmora/ui/context_setup.h"

#include "platform/gui/widgets/widgets.h"
#include "tandrel/titlebar/titlebar.h"
#include "velmora/ui/fonts.h"
#include "velmora/ui/icons.h"

namespace velmora::ui {

void setup_ui_context(platform::gui::Context& ctx) {
  install_fonts(ctx);
  // The toolkit's loader reads "file://" pictures and every image format itself; the icons are bytes.
  auto loader = platform::gui::image_loader(ctx);
  theme::IconLoader::install(*loader);
  tandrel::titlebar::IconLoader::install(*loader);
  platform::gui::TessellationOptions options;
  options.feathering = true;
  ctx.set_tessellation_options(options);
}

}  // namespace velmora::ui
