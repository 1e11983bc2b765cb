#include "velmora/ui/pieces.h"

#include <array>
#include <utility>

#include "kit.h"
#include "platform/gui/widgets/text_edit.h"
#include "velmora/app/state/app.h"
#include "velmora/ui/buttons.h"

namespace velmora::ui {
namespace gui = platform::gui;

const Translations* translations(settings::Language) noexcept {
  // The eleven tables come with the localisation; until then every language speaks English.
  return nullptr;
}

std::string tr(const Translations* table, std::string_view english, std::string fallback) {
  if (!table) return fallback;
  return table->translate(english, std::nullopt).value_or(std::string(english));
}

std::string tr_ctx(const Translations* table, std::string_view context, std::string_view english,
                   std::string fallback) {
  if (!table) return fallback;
  return table->translate(english, context).value_or(std::string(english));
}

std::string tr(const app::App& app, std::string_view english) {
  return tr(translations(app.language), english, std::string(english));
}

std::string fill(std::string text, std::string_view name, std::string_view value) {
  const std::string key = "{" + std::string(name) + "}";
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
    text.replace(at, key.size(), value);
  }
  return text;
}

gui::a11y::WidgetInfo label_colour_description(bool selected, settings::Language language, std::string_view colour) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kNames{{
      {"#3b82f6", "Blue"},
      {"#22c55e", "Green"},
      {"#eab308", "Yellow"},
      {"#f97316", "Orange"},
      {"#ef4444", "Red"},
      {"#ec4899", "Pink"},
      {"#a855f7", "Purple"},
      {"#14b8a6", "Teal"},
      {"#64748b", "Grey"},
      {"#0ea5e9", "Sky blue"},
  }};
  std::string_view name = "Colour";
  for (const auto& [text, spoken] : kNames)
    if (text == colour) name = spoken;
  return gui::a11y::WidgetInfo::selected_labeled(
      gui::a11y::Role::RadioButton, true, selected,
      tr_ctx(translations(language), "label colour", name, std::string(name)));
}

gui::a11y::WidgetInfo theme_choice_description(bool enabled, settings::Language language, std::string name) {
  gui::a11y::WidgetInfo info =
      gui::a11y::WidgetInfo::labeled(gui::a11y::Role::ComboBox, enabled, tr(translations(language), "Theme", "Theme"));
  info.value_text = std::move(name);
  return info;
}

std::string full_date_label(settings::Language language, std::chrono::year_month_day day) {
  static constexpr std::array<std::string_view, 7> kWeekdays{"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                             "Thursday", "Friday", "Saturday"};
  static constexpr std::array<std::string_view, 12> kMonths{"January", "February", "March",     "April",
                                                            "May",     "June",     "July",      "August",
                                                            "September", "October", "November", "December"};
  if (!day.ok()) return {};
  const Translations* table = translations(language);
  const auto weekday = std::chrono::weekday(std::chrono::sys_days(day)).c_encoding();
  const auto month = static_cast<unsigned>(day.month()) - 1;
  return tr(table, kWeekdays[weekday], std::string(kWeekdays[weekday])) + ", " +
         std::to_string(static_cast<unsigned>(day.day())) + " " +
         tr(table, kMonths[month], std::string(kMonths[month])) + " " +
         std::to_string(static_cast<int>(day.year()));
}

gui::a11y::WidgetInfo date_filter_description(settings::Language language, std::chrono::year_month_day day,
                                              std::string_view filter_by_date) {
  return gui::a11y::WidgetInfo::labeled(gui::a11y::Role::Button, true,
                                        std::string(filter_by_date) + ": " + full_date_label(language, day));
}

void dialog_heading_row(gui::Ui& ui, app::App& app, std::string_view title) {
  const auto p = ui_palette(app.palette);
  ui.with_layout(gui::Layout::right_to_left(gui::Align::Center), [&](gui::Ui& row) {
    if (icon_button(row, theme::Icon::X, 18, p.secondary, p.text, tr(app, "Close")).clicked)
      app.actions.push_back(app::action::CloseDialog{});
    gui::Label(std::string(title)).font(font_of(Weight::Semibold, 18)).color(p.text).truncate().show(row);
  });
  ui.add_space(4);
}

void confirm_button_row(app::App& app, gui::Ui& ui, std::string_view confirm_label, app::UiAction action,
                        const tandrel::theme::Palette& palette, std::string_view cancel) {
  // In a right-to-left row the first button drawn is the last one read.
  const bool confirmed = danger_button(ui, palette, confirm_label).clicked;
  const bool cancelled = primary_button(ui, palette, cancel, false).clicked;
  if (confirmed) {
    app.actions.push_back(std::move(action));
    app.actions.push_back(app::action::CloseDialog{});
  } else if (cancelled) {
    app.actions.push_back(app::action::CloseDialog{});
  }
}

void confirm_dialog_body(app::App& app, gui::Ui& ui, std::string_view title, const std::vector<std::string>& paragraphs,
                         std::string_view confirm_label, app::UiAction action) {
  const auto p = ui_palette(app.palette);
  dialog_heading_row(ui, app, title);
  for (std::size_t i = 0; i < paragraphs.size(); ++i) {
    if (i == 0) {
      wrapped_label(ui, paragraphs[i], 13.5f, p.text);
    } else {
      wrapped_label(ui, paragraphs[i], 13, p.secondary);
    }
  }
  ui.add_space(10);
  const std::string cancel = tr(app, "Cancel");
  ui.with_layout(gui::Layout::right_to_left(gui::Align::Center), [&](gui::Ui& row) {
    confirm_button_row(app, row, confirm_label, std::move(action), p, cancel);
  });
}

namespace {

gui::Response name_field(gui::Ui& ui, std::string& text, std::string_view id, const NameFieldStyle& style) {
  auto field = gui::TextEdit::singleline(text)
                   .id(gui::Id::make(id))
                   .font(gui::FontId::proportional(16))
                   .text_color(style.text_colour)
                   .hint_job(gui::LayoutJob::simple_singleline(style.hint, gui::FontId::proportional(16),
                                                                style.hint_colour))
                   .frame(style.frame);
  if (style.width > 0) field.desired_width(style.width);
  return field.show(ui).response;
}

std::pair<std::string, std::string>& contact_form(app::App& app) {
  auto& form = app.account().contact_form;
  if (!form) form.emplace();
  return *form;
}

}  // namespace

gui::Response contact_first_name_field(app::App& app, gui::Ui& ui, const NameFieldStyle& style) {
  return name_field(ui, contact_form(app).first, "contact-first", style);
}

gui::Response contact_last_name_field(app::App& app, gui::Ui& ui, const NameFieldStyle& style) {
  return name_field(ui, contact_form(app).second, "contact-last", style);
}

gui::image::TextureHandle upload_texture(gui::Context& ctx, std::string name, gui::ColorImage image) {
  gui::TextureOptions options;
  options.magnification = gui::TextureFilter::Linear;
  options.minification = gui::TextureFilter::Linear;
  options.wrap = gui::TextureWrap::ClampToEdge;
  options.mipmap = std::nullopt;
  return gui::image::load_texture(ctx.tex_manager(), std::move(name), std::move(image), options);
}

tandrel::theme::Palette ui_palette(const settings::Palette& palette) {
  tandrel::theme::Palette out;
  out.dark = palette.dark;
  const auto names = settings::palette_colour_names();
  for (std::size_t i = 0; i < names.size() && i < palette.colours.size(); ++i) {
    const auto& c = palette.colours[i];
    (void)out.set_color(names[i], gui::Color32::from_rgba_premultiplied(c.r, c.g, c.b, c.a));
  }
  return out;
}

}  // namespace velmora::ui
