#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <system_error>

#include "src/coverage.h"
#include "tandrel/fonts/system.h"

namespace tandrel::fonts {
namespace fonts_internal {

Coverage::Coverage(std::span<const uint8_t> file, uint32_t index, bool symbol) : symbol_(symbol) {
  hb_blob_t* blob = hb_blob_create(reinterpret_cast<const char*>(file.data()), unsigned(file.size()),
                                   HB_MEMORY_MODE_READONLY, nullptr, nullptr);
  face_ = hb_face_create(blob, index);
  hb_blob_destroy(blob);
  font_ = hb_font_create(face_);
  glyph_count_ = hb_face_get_glyph_count(face_);
}

Coverage::~Coverage() {
  hb_font_destroy(font_);
  hb_face_destroy(face_);
}

std::optional<uint32_t> Coverage::glyph(char32_t c) const {
  hb_codepoint_t g = 0;
  if (!hb_font_get_nominal_glyph(font_, c, &g) || g == 0) return std::nullopt;
  return g;
}

bool Coverage::covers(char32_t c, bool any_symbol) const {
  auto g = glyph(c);
  if (!g && symbol_ && (any_symbol || c < 0x100)) g = glyph(0xF000 + c);
  return g && *g < glyph_count_;
}

std::optional<Coverage::Bounds> Coverage::bounds(uint32_t glyph) const {
  hb_glyph_extents_t e{};
  if (!hb_font_get_glyph_extents(font_, glyph, &e)) return std::nullopt;
  return Bounds{e.y_bearing, e.y_bearing + e.height};
}

}  // namespace fonts_internal

float target_weight(FontWeight w) { return 400.0f + 100.0f * float(static_cast<uint8_t>(w)); }

namespace system {
namespace {

void walk(const std::filesystem::path& folder, int depth,
          const std::function<void(const std::filesystem::path&)>& f) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const auto& entry = *it;
    std::error_code sec;
    bool link = entry.is_symlink(sec);
    bool dir = false;
    if (link) {
      // A link to a folder is walked like a folder unless its target is itself a link.
      std::error_code tec;
      auto target = std::filesystem::read_symlink(entry.path(), tec);
      if (!tec && target.is_relative()) target = entry.path().parent_path() / target;
      dir = !tec && std::filesystem::is_directory(target, tec) && !std::filesystem::is_symlink(target, tec);
    } else {
      dir = entry.is_directory(sec);
    }
    if (dir) {
      if (depth < 3) walk(entry.path(), depth + 1, f);
    } else if (is_font_file(entry.path())) {
      f(entry.path());
    }
  }
}

}  // namespace

bool is_font_file(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  std::string ext = name.substr(dot + 1);
  for (char& c : ext) c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return ext == "ttf" || ext == "otf" || ext == "ttc" || ext == "otc";
}

void walk_font_files(const std::filesystem::path& folder,
                     const std::function<void(const std::filesystem::path&)>& f) {
  walk(folder, 0, f);
}

std::vector<std::filesystem::path> font_folders_from(std::span<const std::filesystem::path> system_folders,
                                                     std::optional<std::filesystem::path> user_folder) {
  std::vector<std::filesystem::path> out;
  auto add = [&](const std::filesystem::path& p) {
    auto norm = p.lexically_normal();
    if (!norm.empty() && norm.filename().empty()) norm = norm.parent_path();
    if (std::find(out.begin(), out.end(), norm) == out.end()) out.push_back(norm);
  };
  for (const auto& p : system_folders) add(p);
  if (user_folder) add(*user_folder);
  return out;
}

platform::gui::FontVariations variations_for(std::span<const uint8_t> file, uint32_t index, FontWeight weight) {
  platform::gui::FontVariations out;
  auto face = sfnt::Face::open(file, index);
  if (!face) return out;
  for (const auto& axis : face->axes()) {
    // An axis whose range is empty or not a number cannot be clamped: it stays at its default.
    if (!(axis.min <= axis.max)) continue;
    if (axis.tag == sfnt::tag("opsz")) {
      out.emplace_back(axis.tag, std::clamp(14.0f, axis.min, axis.max));
    } else if (axis.tag == sfnt::tag("wght")) {
      out.emplace_back(axis.tag, std::clamp(target_weight(weight), axis.min, axis.max));
    }
  }
  return out;
}

std::optional<float> face_centre(std::span<const uint8_t> file, uint32_t index) {
  auto face = sfnt::Face::open(file, index);
  if (!face) return std::nullopt;
  auto m = face->metrics();
  if (!m) return std::nullopt;
  return sfnt::centre(*m);
}

}  // namespace system
}  // namespace tandrel::fonts
