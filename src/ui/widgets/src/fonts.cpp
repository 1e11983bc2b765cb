#include "velmora/ui/fonts.h"

#include <algorithm>
#include <atomic>
#include <string>

namespace velmora::ui {
namespace {

namespace gui = platform::gui;
using tandrel::fonts::FontWeight;

std::atomic<std::uint8_t> g_interface_font{1};
std::atomic<bool> g_reinstall{false};

FontWeight weight_of(std::uint8_t index) { return static_cast<FontWeight>(std::min<std::uint8_t>(index, 3)); }

std::string tabular_name(std::uint8_t index) {
  return "velmora-tabular-" + std::string(tandrel::fonts::font_name(weight_of(index)));
}

}  // namespace

gui::FontRenderOverrides toolkit_render_overrides(const tandrel::shell::FontSettings& settings) {
  const auto o = tandrel::shell::font_render_overrides(settings);
  gui::FontRenderOverrides r;
  if (o.first) r.hinting = gui::Hinting{o.first->first, o.first->second};
  r.subpixel_positioning = o.second;
  r.stem_darkening = o.third;
  return r;
}

void set_interface_font_flag(std::uint8_t flag) noexcept { g_interface_font.store(flag, std::memory_order_relaxed); }
std::uint8_t interface_font_flag() noexcept { return g_interface_font.load(std::memory_order_relaxed); }

void request_font_reinstall() noexcept { g_reinstall.store(true, std::memory_order_relaxed); }
bool take_font_reinstall_request() noexcept { return g_reinstall.exchange(false, std::memory_order_relaxed); }

gui::FontFamily tabular_font_family(std::uint8_t weight) { return gui::FontFamily::named(tabular_name(weight)); }

gui::FontDefinitions window_font_definitions(std::uint8_t flag, const tandrel::fonts::SystemFonts& system,
                                             const tandrel::shell::FontSettings& settings) {
  tandrel::fonts::FontSetup setup;
  setup.use_system_interface_font = flag == 0;
  setup.system_fallbacks = true;
  gui::FontDefinitions defs = tandrel::fonts::install(setup, system);
  for (std::uint8_t w = 0; w < 4; ++w) {
    const std::string name = tabular_name(w);
    // The same record the framework makes for Inter at this weight; only the name differs.
    defs.font_data[name] = tandrel::fonts::font_data_for_weight(weight_of(w), std::nullopt);
    std::vector<std::string> family{name};
    if (auto base = defs.families.find(tandrel::fonts::weight_family(weight_of(w))); base != defs.families.end())
      family.insert(family.end(), base->second.begin(), base->second.end());
    defs.families[tabular_font_family(w)] = std::move(family);
  }
  const gui::FontRenderOverrides render = toolkit_render_overrides(settings);
  for (auto& [name, data] : defs.font_data) data.render = render;
  return defs;
}

void install_fonts(gui::Context& ctx) {
  const bool system_font = interface_font_flag() == 0;
  static const std::optional<tandrel::fonts::SystemInterfaceFont> none;
  tandrel::fonts::SystemFonts system;
  system.interface_font = system_font ? &tandrel::fonts::system_interface_font() : &none;
  system.fallbacks = &tandrel::fonts::system_fallback_faces();
  system.toolkit_defaults = gui::FontDefinitions::default_definitions();
  ctx.set_fonts(window_font_definitions(interface_font_flag(), system, tandrel::shell::current_font_settings()));
}

}  // namespace velmora::ui
