#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>

#include "platform/log/log.h"
#include "src/coverage.h"
#include "tandrel/fonts/system.h"

namespace tandrel::fonts {
namespace system::interface {
namespace {

constexpr std::string_view kTarget = "tandrel_fonts::system::interface";

struct Match {
  size_t rank = 0;
  std::filesystem::path path;
  uint32_t index = 0;
  float weight = 400;
  bool weight_axis = false;
  bool same(const Match& o) const {
    return path == o.path && index == o.index && weight == o.weight && weight_axis == o.weight_axis;
  }
};

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lo = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lo(a[i]) != lo(b[i])) return false;
  }
  return true;
}

// The face can draw interface text: it maps a, A, g and R to glyphs it has, and is upright.
bool usable(std::span<const uint8_t> bytes, uint32_t index) {
  auto face = sfnt::Face::open(bytes, index);
  if (!face || face->style() != sfnt::Style::Normal || face->table(sfnt::tag("cmap")).empty()) return false;
  fonts_internal::Coverage cov(bytes, index, face->symbol_cmap());
  return std::ranges::all_of(std::u32string_view(U"aAgR"), [&](char32_t c) { return cov.covers(c); });
}

size_t nearest(const std::vector<Match>& kept, float target) {
  size_t best = 0;
  for (size_t i = 1; i < kept.size(); ++i) {
    float d = std::abs(kept[i].weight - target), bd = std::abs(kept[best].weight - target);
    if (d < bd || (d == bd && kept[i].weight > kept[best].weight)) best = i;
  }
  return best;
}

}  // namespace

std::vector<std::string> candidates(std::optional<std::string> message_font) {
  std::vector<std::string> out{"Segoe UI Variable", "Segoe UI Variable Text"};
  if (message_font && !message_font->empty()) out.push_back(std::move(*message_font));
  out.emplace_back("Segoe UI");
  return out;
}

std::optional<SystemInterfaceFont> detect(std::span<const std::filesystem::path> folders,
                                          std::span<const std::string> candidates) {
  auto start = std::chrono::steady_clock::now();
  std::vector<Match> matches;
  for (const auto& folder : folders) {
    walk_font_files(folder, [&](const std::filesystem::path& path) {
      auto data = platform::gui::FontData::from_file(path.string());
      if (!data) return;
      for (uint32_t index : sfnt::face_indices(data->bytes())) {
        auto face = sfnt::Face::open(data->bytes(), index);
        if (!face || face->style() != sfnt::Style::Normal) continue;
        std::string family = face->name(16);
        if (family.empty()) family = face->name(1);
        for (size_t rank = 0; rank < candidates.size(); ++rank) {
          if (!ascii_iequal(family, candidates[rank])) continue;
          auto axes = face->axes();
          bool wght = std::ranges::any_of(axes, [](const sfnt::Axis& a) { return a.tag == sfnt::tag("wght"); });
          matches.push_back({rank, path, index, face->weight(), wght});
          break;
        }
      }
    });
  }
  auto elapsed_ms = [&] {
    return std::chrono::duration<float, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  auto nothing = [&]() -> std::optional<SystemInterfaceFont> {
    platform::log::info(kTarget, "no system interface font found; Inter stays");
    return std::nullopt;
  };
  if (matches.empty()) return nothing();

  size_t rank = std::ranges::min_element(matches, {}, &Match::rank)->rank;
  std::vector<Match> kept;
  for (auto& m : matches) {
    if (m.rank == rank) kept.push_back(std::move(m));
  }
  std::ranges::stable_sort(kept, [](const Match& a, const Match& b) {
    return a.path != b.path ? a.path < b.path : a.index < b.index;
  });
  kept.erase(std::unique(kept.begin(), kept.end(), [](const Match& a, const Match& b) { return a.same(b); }),
             kept.end());

  std::array<size_t, 4> chosen{};
  auto variable = std::ranges::find_if(kept, &Match::weight_axis);
  for (FontWeight w : kFontWeights) {
    chosen[size_t(w)] = variable != kept.end() ? size_t(variable - kept.begin()) : nearest(kept, target_weight(w));
  }

  std::vector<std::pair<std::filesystem::path, platform::gui::FontData>> mapped;
  std::array<std::optional<InterfaceFace>, 4> faces;
  for (FontWeight w : kFontWeights) {
    const Match& m = kept[chosen[size_t(w)]];
    auto it = std::ranges::find_if(mapped, [&](const auto& p) { return p.first == m.path; });
    if (it == mapped.end()) {
      auto data = platform::gui::FontData::from_file(m.path.string());
      if (!data) continue;
      mapped.emplace_back(m.path, std::move(*data));
      it = mapped.end() - 1;
    }
    auto indices = sfnt::face_indices(it->second.bytes());
    if (std::ranges::find(indices, m.index) == indices.end() || !usable(it->second.bytes(), m.index)) continue;
    platform::gui::FontData data = it->second;
    data.index = m.index;
    faces[size_t(w)] = InterfaceFace{data, variations_for(data.bytes(), m.index, w)};
  }
  if (!faces[0]) return nothing();
  SystemInterfaceFont out;
  out.family = candidates[rank];
  for (FontWeight w : kFontWeights) {
    if (faces[size_t(w)]) {
      out.faces[size_t(w)] = std::move(*faces[size_t(w)]);
    } else {
      const auto& regular = faces[0]->data;
      out.faces[size_t(w)] = InterfaceFace{regular, variations_for(regular.bytes(), regular.index, w)};
    }
  }
  platform::log::info(kTarget, "interface font: {} ({:.1f} ms)", out.family, elapsed_ms());
  return out;
}

std::optional<SystemInterfaceFont> detect() {
  auto folders = font_folders();
  auto names = candidates(desktop_message_font());
  return detect(folders, names);
}

}  // namespace system::interface

const std::optional<SystemInterfaceFont>& system_interface_font() {
  static std::once_flag once;
  static std::optional<SystemInterfaceFont>* font = nullptr;
  std::call_once(once, [] { font = new std::optional<SystemInterfaceFont>(system::interface::detect()); });
  return *font;
}

}  // namespace tandrel::fonts
