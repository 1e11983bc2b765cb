// Pieces every screen builds with: the translation of one text in the interface language, the screen
// reader's descriptions of the date filter, the label colour swatch and the theme chooser, the heading,
// buttons and body of a confirmation dialog, the contact-name fields, the upload of a picture as a texture
// with the fixed options, and the theme's colours as the window draws them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gui/a11y/a11y.h"
#include "platform/gui/context/context.h"
#include "platform/gui/image/texture_manager.h"
#include "platform/gui/layout/ui.h"
#include "tandrel/theme/palette.h"
#include "velmora/app/state/ui_action.h"
#include "velmora/settings/enums.h"
#include "velmora/settings/theme_choices.h"
#include "velmora/ui/translations.h"

namespace velmora::app {
class App;
}

namespace velmora::ui {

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

// "Friday, 18 December 2026": weekday, day of the month, month and year, the names in the language.
[[nodiscard]] std::string full_date_label(settings::Language language, std::chrono::year_month_day day);
// The date filter: a button labelled with the translated "Filter by date", ": " and the day's full date.
[[nodiscard]] platform::gui::a11y::WidgetInfo date_filter_description(settings::Language language,
                                                                      std::chrono::year_month_day day,
                                                                      std::string_view filter_by_date);

// A dialog's heading: the title at 18 points with a close button at the end of the line, then 4 points.
void dialog_heading_row(platform::gui::Ui& ui, app::App& app, std::string_view title);
// A confirmation's buttons: the confirming one in the destructive style, then `cancel`. Confirming queues
// `action` and then the dialog's close; cancelling queues the close alone; otherwise `action` is dropped.
void confirm_button_row(app::App& app, platform::gui::Ui& ui, std::string_view confirm_label, app::UiAction action,
                        const tandrel::theme::Palette& palette, std::string_view cancel);
// A confirmation dialog's body: heading, the paragraphs (the first in the text colour at 13.5 points, the
// others secondary at 13), then the buttons aligned to the end of the line.
void confirm_dialog_body(app::App& app, platform::gui::Ui& ui, std::string_view title,
                         const std::vector<std::string>& paragraphs, std::string_view confirm_label,
                         app::UiAction action);

// How the contact-name dialog draws its two fields.
struct NameFieldStyle {
  std::string hint;  // translated "First name" / "Surname"
  platform::gui::Color32 text_colour;
  platform::gui::Color32 hint_colour;
  float width = 0;
  bool frame = true;
};
// The save-contact form's first name and surname, kept in the active account's state; fixed ids so focus
// and cursor survive from frame to frame.
platform::gui::Response contact_first_name_field(app::App& app, platform::gui::Ui& ui, const NameFieldStyle& style);
platform::gui::Response contact_last_name_field(app::App& app, platform::gui::Ui& ui, const NameFieldStyle& style);

// The picture as a texture under `name`: linear filtering both ways, clamped edges, no mipmaps.
[[nodiscard]] platform::gui::image::TextureHandle upload_texture(platform::gui::Context& ctx, std::string name,
                                                                 platform::gui::ColorImage image);

// The settings' palette in the toolkit's colours (both premultiplied).
[[nodiscard]] tandrel::theme::Palette ui_palette(const settings::Palette& palette);

}  // namespace velmora::ui
