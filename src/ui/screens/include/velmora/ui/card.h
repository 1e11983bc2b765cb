// The sign-in card that frames the login and lock screens: a soft vertical wash over the window, one
// centred card with the logo mark, "Velmora", a subtitle and the screen's content. The card remembers its
// measured height (per screen, in the context's memory) so that it stays vertically centred.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/gui/layout/ui.h"
#include "tandrel/theme/palette.h"

namespace velmora::app {
class App;
}

namespace velmora::ui {

// What a screen hands the card for one frame.
struct CardEnv {
  const tandrel::theme::Palette& palette;
  std::string_view id;   // "login" or "lock"
  std::string subtitle;  // translated
  app::App& app;
};

// Paints `rect` with one untextured mesh from `top` (upper edge) to `bottom` (lower edge).
void vertical_gradient(platform::gui::Ui& ui, platform::gui::Rect rect, platform::gui::Color32 top,
                       platform::gui::Color32 bottom);

// A row of a busy spinner in `colour` and the text, the pair centred.
void status_row(platform::gui::Ui& ui, platform::gui::Color32 colour, const std::string& text);

// The card's placement for a frame: width min(area − 24, 460) (not below 0); the remembered height (560
// before the first measure) capped at area − 24.
[[nodiscard]] platform::gui::Rect card_rect(platform::gui::Rect area, float remembered_height);

// The backdrop, the card with its header, then `content` inside it.
void sign_in_card(platform::gui::Ui& ui, const CardEnv& env, const std::function<void(platform::gui::Ui&)>& content);

// A link-styled label (13-point medium text, underlined and a pointing hand while hovered); true when
// activated.
bool link_label(platform::gui::Ui& ui, const std::string& text, platform::gui::Color32 colour);

}  // namespace velmora::ui
