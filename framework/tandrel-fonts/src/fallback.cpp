#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include "platform/log/log.h"
#include "platform/utf8/utf8.h"
#include "src/coverage.h"
#include "tandrel/fonts/system.h"

namespace tandrel::fonts {
namespace system {
namespace scan {
namespace {

constexpr std::string_view kScanTarget = "tandrel_fonts::system::scan";

constexpr ScriptProbe kScripts[] = {
    {"han", 0x4E2D, "cjk"},           {"hans", 0x4EEC, "cjk"},          {"kana", 0x3042, "cjk"},
    {"hangul", 0xD55C, "cjk"},        {"arabic", 0x0627, "arabic"},     {"hebrew", 0x05D0, "hebrew"},
    {"thai", 0x0E01, "thai"},         {"lao", 0x0E81, "lao"},           {"khmer", 0x1780, "khmer"},
    {"myanmar", 0x1000, "myanmar"},   {"devanagari", 0x0915, "devanagari"}, {"bengali", 0x0995, "bengali"},
    {"gurmukhi", 0x0A15, "gurmukhi"}, {"gujarati", 0x0A95, "gujarati"}, {"tamil", 0x0BA4, "tamil"},
    {"telugu", 0x0C15, "telugu"},     {"kannada", 0x0C95, "kannada"},   {"malayalam", 0x0D15, "malayalam"},
    {"sinhala", 0x0D9A, "sinhala"},   {"armenian", 0x0531, "armenian"}, {"georgian", 0x10D0, "georgian"},
    {"ethiopic", 0x1200, "ethiopic"}, {"cherokee", 0x13A0, "cherokee"}, {"yi", 0xA248, "yi"},
    {"javanese", 0xA9C1, "javanese"}, {"math", 0x1D4D0, "math"},        {"enclosed", 0x24B6, "symbol"},
    {"symbols", 0x2605, "symbol"},    {"suits", 0x2661, "symbol"},
};

constexpr std::pair<std::string_view, uint32_t> kWordCosts[] = {
    {"serif", 200},      {"mono", 120},       {"kufi", 80},       {"naskh", 80},  {"looped", 80},
    {"display", 80},     {"typesetting", 80}, {"traditional", 80}, {"simplified", 80}, {"fixed", 80},
    {"uighur", 80},      {"condensed", 60},   {"caption", 40},
};

bool starts_with(std::string_view s, std::string_view p) { return s.size() >= p.size() && s.substr(0, p.size()) == p; }

std::string unicode_lower(std::string_view s) {
  UErrorCode err = U_ZERO_ERROR;
  std::u16string u16(s.size() + 1, u'\0');
  int32_t len = 0;
  u_strFromUTF8WithSub(u16.data(), int32_t(u16.size()), &len, s.data(), int32_t(s.size()), 0xFFFD, nullptr, &err);
  if (U_FAILURE(err)) return std::string(s);
  u16.resize(size_t(len));
  std::u16string lower(u16.size() * 2 + 4, u'\0');
  err = U_ZERO_ERROR;
  len = u_strToLower(lower.data(), int32_t(lower.size()), u16.data(), int32_t(u16.size()), "", &err);
  if (U_FAILURE(err)) return std::string(s);
  std::string out(size_t(len) * 3 + 1, '\0');
  int32_t out_len = 0;
  err = U_ZERO_ERROR;
  u_strToUTF8(out.data(), int32_t(out.size()), &out_len, lower.data(), len, &err);
  out.resize(U_FAILURE(err) ? 0 : size_t(out_len));
  return out;
}

uint32_t code_page_bit(std::string_view variant) {
  if (variant == "jp") return 17;
  if (variant == "sc") return 18;
  if (variant == "kr") return 19;
  return 20;  // tc, hk
}

bool better(const FallbackCandidate& a, const FallbackCandidate& b) {
  if (a.code_page_flag != b.code_page_flag) return a.code_page_flag < b.code_page_flag;
  if (a.penalty != b.penalty) return a.penalty < b.penalty;
  return a.path < b.path;
}

}  // namespace

std::span<const ScriptProbe> script_table() { return kScripts; }

std::string_view cjk_variant(std::string_view locale) {
  std::string l = unicode_lower(locale);
  std::replace(l.begin(), l.end(), '-', '_');
  if (starts_with(l, "zh_tw") || starts_with(l, "zh_hant")) return "tc";
  if (starts_with(l, "zh_hk") || starts_with(l, "zh_mo")) return "hk";
  if (starts_with(l, "zh")) return "sc";
  if (starts_with(l, "ja")) return "jp";
  if (starts_with(l, "ko")) return "kr";
  return "sc";
}

std::string locale_text() {
  for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* v = std::getenv(var);
    if (v != nullptr && *v != 0 && platform::utf8::is_valid(v)) return v;
  }
  return {};
}

uint32_t penalty(std::string_view name, float weight, const ScriptProbe& row, std::string_view variant) {
  uint32_t p = uint32_t(std::abs(weight - 400.0f) / 25.0f);
  auto has = [&](std::string_view w) { return name.find(w) != std::string_view::npos; };
  if (!has(row.class_tag)) p += 25;
  bool ends_ui = name.size() >= 3 && name.substr(name.size() - 3) == " ui";
  if (!has("sans") && !ends_ui && row.class_tag != "symbol") p += 50;
  for (const auto& [word, cost] : kWordCosts) {
    if (has(word)) p += cost;
  }
  size_t space = name.rfind(' ');
  std::string_view last = space == std::string_view::npos ? name : name.substr(space + 1);
  if ((last == "jp" || last == "sc" || last == "kr" || last == "tc" || last == "hk") && last != variant) p += 40;
  return p;
}

void score_font_file(const std::filesystem::path& path, std::string_view variant, CandidateMap& map) {
  auto data = platform::gui::FontData::from_file(path.string());
  if (data) score_font_bytes(data->bytes(), path, variant, map);
}

void score_font_bytes(std::span<const uint8_t> bytes, const std::filesystem::path& path, std::string_view variant,
                      CandidateMap& map) {
  for (uint32_t index : sfnt::face_indices(bytes)) {
    auto face = sfnt::Face::open(bytes, index);
    if (!face || face->style() != sfnt::Style::Normal) continue;
    std::string name = unicode_lower(face->name(1));
    fonts_internal::Coverage cov(bytes, index, face->symbol_cmap());
    float weight = face->weight();
    for (const auto& row : kScripts) {
      if (!cov.covers(row.probe)) continue;
      FallbackCandidate c{path, index, penalty(name, weight, row, variant), 0};
      if (row.key == "han") {
        auto pages = face->code_page_range1();
        c.code_page_flag = pages && (*pages & (1u << code_page_bit(variant))) ? 0 : 1;
      }
      auto it = std::ranges::lower_bound(map, row.key, {}, [](const auto& kv) -> std::string_view { return kv.first; });
      if (it == map.end() || it->first != row.key) {
        map.insert(it, {std::string(row.key), std::move(c)});
      } else if (better(c, it->second)) {
        it->second = std::move(c);
      }
    }
  }
}

}  // namespace scan

namespace {

constexpr std::string_view kSystemTarget = "tandrel_fonts::system";

float arabic_scale(std::span<const uint8_t> bytes, uint32_t index) {
  auto face = sfnt::Face::open(bytes, index);
  if (!face) return 1.0f;
  auto m = face->metrics();
  if (!m || m.value().units_per_em == 0) return 1.0f;
  fonts_internal::Coverage cov(bytes, index, false);
  auto g = cov.glyph(0x0647);
  if (!g) return 1.0f;
  auto b = cov.bounds(*g);
  if (!b) return 1.0f;
  float h = (float(b->top) - float(std::max(b->bottom, 0))) / float(m->units_per_em);
  if (!(h > 0)) return 1.0f;
  float r = std::clamp(kInterXHeight / h, 1.0f, 1.25f);
  return r < 1.04f ? 1.0f : std::round(r * 100.0f) / 100.0f;
}

}  // namespace

std::vector<FallbackFace> fallback_faces(std::span<const std::filesystem::path> folders, std::string_view variant) {
  auto start = std::chrono::steady_clock::now();
  scan::CandidateMap map;
  for (const auto& folder : folders) {
    walk_font_files(folder, [&](const std::filesystem::path& p) { scan::score_font_file(p, variant, map); });
  }
  platform::log::debug(scan::kScanTarget, "probed the system fonts in {:.1f} ms, {} of {} scripts covered",
                       std::chrono::duration<float, std::milli>(std::chrono::steady_clock::now() - start).count(),
                       map.size(), scan::script_table().size());

  struct Chosen {
    std::string key;
    std::filesystem::path path;
    platform::gui::FontData data;
  };
  std::vector<Chosen> chosen;
  for (const auto& row : scan::script_table()) {
    if (row.key == "hans" && std::ranges::any_of(chosen, [](const Chosen& c) {
          auto face = sfnt::Face::open(c.data.bytes(), c.data.index);
          fonts_internal::Coverage cov(c.data.bytes(), c.data.index, face && face->symbol_cmap());
          return cov.covers(0x4EEC);
        })) {
      continue;
    }
    auto it = std::ranges::find_if(map, [&](const auto& kv) { return kv.first == row.key; });
    if (it == map.end()) {
      platform::log::debug(scan::kScanTarget, "no fallback face covers {}", row.key);
      continue;
    }
    const auto& cand = it->second;
    if (std::ranges::any_of(chosen, [&](const Chosen& c) { return c.path == cand.path && c.data.index == cand.index; })) {
      continue;
    }
    auto data = platform::gui::FontData::from_file(cand.path.string());
    if (!data) {
      platform::log::warn(scan::kScanTarget, "cannot map {}", cand.path.string());
      continue;
    }
    data->index = cand.index;
    chosen.push_back({std::string(row.key), cand.path, std::move(*data)});
  }

  std::vector<FallbackFace> out;
  for (auto& c : chosen) {
    float scale = c.key == "arabic" ? arabic_scale(c.data.bytes(), c.data.index) : 1.0f;
    float baseline = 0;
    if (auto centre = face_centre(c.data.bytes(), c.data.index)) {
      baseline = kInterCentre - *centre;
      if (std::abs(baseline) <= 0.001f) baseline = 0;
    }
    auto face = sfnt::Face::open(c.data.bytes(), c.data.index);
    std::string family = face ? face->name(1) : std::string{};
    platform::log::info(kSystemTarget, "{} fallback: {} ({}, face {}), scale {:.2f}, baseline {:+.3f} em", c.key,
                        family.empty() ? std::string("unnamed") : family, c.path.string(), c.data.index, scale,
                        baseline);
    out.push_back({"fallback-" + c.key, std::move(c.data), scale, baseline});
  }
  return out;
}

std::vector<FallbackFace> fallback_faces() {
  auto folders = font_folders();
  std::string locale = scan::locale_text();
  return fallback_faces(folders, scan::cjk_variant(locale));
}

}  // namespace system

const std::vector<FallbackFace>& system_fallback_faces() {
  static std::once_flag once;
  static std::vector<FallbackFace>* faces = nullptr;
  std::call_once(once, [] { faces = new std::vector<FallbackFace>(system::fallback_faces()); });
  return *faces;
}

}  // namespace tandrel::fonts
