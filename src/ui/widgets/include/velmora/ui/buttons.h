// The window's button family, one look from the active palette: a pill primary button (accent-filled or
// outlined), a danger pill, a compact text button with an optional leading icon, a square icon button and
// a round icon button. Each allocates its own size with click sense, scrolls itself into view when the
// keyboard reaches it, records its shape for the focus ring, describes itself to the screen reader, paints
// only when visible and shows the pointing hand on hover. None acts on a click: the caller reads
// `clicked` from the response. Labels arrive translated.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "platform/gui/layout/ui.h"
#include "tandrel/theme/palette.h"
#include "velmora/ui/icons.h"

namespace velmora::ui {

using Palette = tandrel::theme::Palette;

platform::gui::Response primary_button(platform::gui::Ui& ui, const Palette& palette, std::string_view label,
                                       bool filled);
platform::gui::Response danger_button(platform::gui::Ui& ui, const Palette& palette, std::string_view label);
platform::gui::Response text_button(platform::gui::Ui& ui, const Palette& palette, std::optional<theme::Icon> icon,
                                    std::string_view label, bool selected);
// The width text_button takes for this label.
[[nodiscard]] float button_width(platform::gui::Ui& ui, std::string_view label, bool has_icon);
platform::gui::Response icon_button(platform::gui::Ui& ui, theme::Icon icon, float size, platform::gui::Color32 tint,
                                    platform::gui::Color32 hover_tint, std::string_view label);
platform::gui::Response round_icon_button(platform::gui::Ui& ui, theme::Icon icon, float diameter,
                                          platform::gui::Color32 fill, platform::gui::Color32 hover_fill,
                                          platform::gui::Color32 icon_tint, std::string_view label);

// One unwrapped line in the font and colour, in visual order when it holds right-to-left letters.
[[nodiscard]] std::shared_ptr<const platform::gui::Galley> label_galley(platform::gui::Fonts& fonts,
                                                                        std::string_view text,
                                                                        const platform::gui::FontId& font,
                                                                        platform::gui::Color32 colour);

}  // namespace velmora::ui
