#include "velmora/ui/pieces.h"

#include <array>
#include <utility>

#include "velmora/app/state/app.h"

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
