// Pieces every screen builds with: the translation of one text in the interface language, the screen
// reader's descriptions of the label colour swatch and the theme chooser, the upload of a picture as a
// texture with the fixed options, and the theme's colours as the window draws them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/gui/a11y/a11y.h"
#include "platform/gui/context/context.h"
#include "platform/gui/image/texture_manager.h"
#include "tandrel/theme/palette.h"
#include "velmora/settings/enums.h"
#include "velmora/settings/theme_choices.h"

namespace velmora::app {
class App;
}

namespace velmora::ui {

// One language's table: the translation of an English text, in a context or without one, or none when
// the table lacks it.
class Translations {
 public:
  virtual ~Translations() = default;
  [[nodiscard]] virtual std::optional<std::string> translate(std::string_view english,
                                                             std::optional<std::string_view> context) const = 0;
};

// The table of a language; none for English, whose text is its own key.
[[nodiscard]] const Translations* translations(settings::Language language) noexcept;

// With a table, its translation of `english` (the English text when it lacks one); without, `fallback`.
[[nodiscard]] std::string tr(const Translations* table, std::string_view english, std::string fallback);
[[nodiscard]] std::string tr_ctx(const Translations* table, std::string_view context, std::string_view english,
                                 std::string fallback);
// The text in the application's interface language.
[[nodiscard]] std::string tr(const app::App& app, std::string_view english);
// Every "{name}" in `text` replaced by `value` (after the lookup, so translations keep their placeholder).
[[nodiscard]] std::string fill(std::string text, std::string_view name, std::string_view value);

// A label colour swatch: a radio button named after its colour ("#3b82f6" is "Blue", ..., anything else
// "Colour"), compared byte for byte.
[[nodiscard]] platform::gui::a11y::WidgetInfo label_colour_description(bool selected, settings::Language language,
                                                                       std::string_view colour);
// The theme chooser: a combo box labelled "Theme" whose value is the theme's name.
[[nodiscard]] platform::gui::a11y::WidgetInfo theme_choice_description(bool enabled, settings::Language language,
                                                                       std::string name);

// The picture as a texture under `name`: linear filtering both ways, clamped edges, no mipmaps.
[[nodiscard]] platform::gui::image::TextureHandle upload_texture(platform::gui::Context& ctx, std::string name,
                                                                 platform::gui::ColorImage image);

// The settings' palette in the toolkit's colours (both premultiplied).
[[nodiscard]] tandrel::theme::Palette ui_palette(const settings::Palette& palette);

}  // namespace velmora::ui
