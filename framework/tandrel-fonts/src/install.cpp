#include <algorithm>

#include "tandrel/fonts/fonts.h"

namespace tandrel::fonts {
namespace {

using platform::gui::FontData;
using platform::gui::FontDefinitions;
using platform::gui::FontFamily;

constexpr std::string_view kLocalPrefix = "tandrel-local-";

void insert_after_front(std::vector<std::string>& list, size_t at, const FontSetup& setup) {
  at = std::min(at, list.size());
  for (const auto& [name, data] : setup.extra_fonts) list.insert(list.begin() + std::ptrdiff_t(at++), name);
}

}  // namespace

std::string_view font_name(FontWeight w) {
  switch (w) {
    case FontWeight::Regular:
      return "inter";
    case FontWeight::Medium:
      return "inter-medium";
    case FontWeight::Semibold:
      return "inter-semibold";
    case FontWeight::Bold:
      return "inter-bold";
  }
  return "inter";
}

FontFamily weight_family(FontWeight w) {
  return w == FontWeight::Regular ? FontFamily::proportional() : FontFamily::named(std::string(font_name(w)));
}

platform::gui::FontId weighted_font(FontWeight w, float size) { return {size, weight_family(w)}; }

FontData font_data_for_weight(FontWeight w, const std::optional<SystemInterfaceFont>& system_font) {
  if (system_font) {
    const InterfaceFace& face = system_font->faces[size_t(w)];
    FontData d = face.data;
    d.variations = face.variations;
    return d;
  }
  FontData d = FontData::from_static(builtin_inter());
  d.variations = {{platform::gui::font_tag("wght"), target_weight(w)}};
  return d;
}

FontDefinitions install(const FontSetup& setup) {
  static const std::optional<SystemInterfaceFont> none;
  static const std::vector<FallbackFace> no_fallbacks;
  SystemFonts system;
  system.interface_font = setup.use_system_interface_font ? &system_interface_font() : &none;
  system.fallbacks = setup.system_fallbacks ? &system_fallback_faces() : &no_fallbacks;
  system.toolkit_defaults = FontDefinitions::default_definitions();
  return install(setup, system);
}

FontDefinitions install(const FontSetup& setup, const SystemFonts& system) {
  static const std::optional<SystemInterfaceFont> none;
  static const std::vector<FallbackFace> no_fallbacks;
  const auto& iface = setup.use_system_interface_font && system.interface_font ? *system.interface_font : none;
  const auto& fallbacks = setup.system_fallbacks && system.fallbacks ? *system.fallbacks : no_fallbacks;

  FontDefinitions defs = system.toolkit_defaults;
  const std::string inter(font_name(FontWeight::Regular));
  defs.font_data[inter] = font_data_for_weight(FontWeight::Regular, iface);
  for (const auto& [name, data] : setup.extra_fonts) defs.font_data[name] = data;

  auto& prop = defs.families[FontFamily::proportional()];
  prop.insert(prop.begin(), inter);
  insert_after_front(prop, 1, setup);

  auto& mono = defs.families[FontFamily::monospace()];
  switch (setup.monospace.kind) {
    case MonospaceChoice::Kind::Default:
      insert_after_front(mono, mono.empty() ? 0 : 1, setup);
      break;
    case MonospaceChoice::Kind::Interface:
      mono.insert(mono.begin(), inter);
      insert_after_front(mono, 1, setup);
      break;
    case MonospaceChoice::Kind::Custom:
      defs.font_data[setup.monospace.name] = setup.monospace.data;
      mono.insert(mono.begin(), setup.monospace.name);
      insert_after_front(mono, 1, setup);
      break;
  }

  const std::vector<std::string> tail(prop.begin() + 1, prop.end());
  for (FontWeight w : setup.weights) {
    if (w == FontWeight::Regular) continue;
    std::string name(font_name(w));
    defs.font_data[name] = font_data_for_weight(w, iface);
    std::vector<std::string> family{name};
    family.insert(family.end(), tail.begin(), tail.end());
    defs.families[weight_family(w)] = std::move(family);
  }

  float system_offset = 0;
  if (iface) {
    const auto& regular = iface->faces[0].data;
    if (auto c = system::face_centre(regular.bytes(), regular.index)) system_offset = *c - kInterCentre;
  }
  for (const auto& f : fallbacks) {
    FontData d = f.data;
    d.variations.clear();
    d.tweak.scale = f.scale;
    d.tweak.y_offset_factor = f.baseline + system_offset;
    defs.font_data[f.name] = std::move(d);
    for (auto& [family, list] : defs.families) list.push_back(f.name);
  }

  if (setup.local_faces) {
    for (FontWeight w : kFontWeights) {
      auto fam = defs.families.find(weight_family(w));
      if (fam == defs.families.end()) continue;
      std::string local = std::string(kLocalPrefix) + std::string(font_name(w));
      defs.font_data[local] = (*setup.local_faces)[size_t(w)];
      fam->second.insert(fam->second.begin(), local);
      for (const auto& f : fallbacks) {
        std::string copy = std::string(kLocalPrefix) + f.name;
        FontData d = defs.font_data[f.name];
        d.tweak.y_offset_factor += setup.local_centre - kInterCentre - system_offset;
        defs.font_data[copy] = std::move(d);
        std::replace(fam->second.begin(), fam->second.end(), f.name, copy);
      }
    }
  }
  return defs;
}

}  // namespace tandrel::fonts
