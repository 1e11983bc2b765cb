// The fonts of the machine: the desktop's interface family at the four interface weights, and one fallback
// face per script, both found by walking the system and user font folders once per process. Nothing here
// fails: a folder, file or face that cannot be read only removes a candidate. The chosen files stay mapped
// for the life of the process and their bytes are handed out without copying.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/gui/text/font_definitions.h"

namespace tandrel::fonts {

enum class FontWeight : uint8_t { Regular = 0, Medium = 1, Semibold = 2, Bold = 3 };
inline constexpr std::array<FontWeight, 4> kFontWeights{FontWeight::Regular, FontWeight::Medium,
                                                       FontWeight::Semibold, FontWeight::Bold};
// 400, 500, 600, 700.
float target_weight(FontWeight w);

// Centre and x-height of the built-in Inter face in em: where fallback faces are made to sit.
inline constexpr float kInterCentre = 0.36376953f;
inline constexpr float kInterXHeight = 0.54589844f;

struct InterfaceFace {
  platform::gui::FontData data;  // borrowed view of a mapping kept for the process; index set
  platform::gui::FontVariations variations;
};

struct SystemInterfaceFont {
  std::string family;
  std::array<InterfaceFace, 4> faces;  // by FontWeight
};

struct FallbackFace {
  std::string name;  // "fallback-" + script key
  platform::gui::FontData data;
  float scale = 1.0f;
  float baseline = 0.0f;  // em
};

// Computed once per process from system::font_folders().
const std::optional<SystemInterfaceFont>& system_interface_font();
const std::vector<FallbackFace>& system_fallback_faces();

namespace system {

// The system font folders first, then the user's, without repeats; they need not exist.
std::vector<std::filesystem::path> font_folders();
// The same list, computed from the system's configured folders and the user's data folder.
std::vector<std::filesystem::path> font_folders_from(std::span<const std::filesystem::path> system_folders,
                                                     std::optional<std::filesystem::path> user_folder);

// Font files: extension ttf, otf, ttc or otc in any ASCII case.
bool is_font_file(const std::filesystem::path& path);
// Every font file under `folder`, up to three levels below it; links to folders are followed.
void walk_font_files(const std::filesystem::path& folder, const std::function<void(const std::filesystem::path&)>& f);

// The face's variation settings for a weight: "opsz" 14 and "wght" the target, each clamped to its axis.
platform::gui::FontVariations variations_for(std::span<const uint8_t> file, uint32_t index, FontWeight weight);
// The centre (sfnt::centre) of a face; none when it cannot be read.
std::optional<float> face_centre(std::span<const uint8_t> file, uint32_t index);

// The desktop's own interface family, when the desktop names one.
std::optional<std::string> desktop_message_font();

namespace interface {
// Segoe UI Variable, Segoe UI Variable Text, the desktop's message font when it has one, Segoe UI.
std::vector<std::string> candidates(std::optional<std::string> message_font);
std::optional<SystemInterfaceFont> detect(std::span<const std::filesystem::path> folders,
                                          std::span<const std::string> candidates);
std::optional<SystemInterfaceFont> detect();
}  // namespace interface

namespace scan {

struct ScriptProbe {
  std::string_view key;
  char32_t probe;
  std::string_view class_tag;
};
// The 29 scripts, in the order of selection.
std::span<const ScriptProbe> script_table();

// "sc", "tc", "hk", "jp" or "kr" for a locale text such as "zh_TW.UTF-8" or "ja-JP".
std::string_view cjk_variant(std::string_view locale);
// LC_ALL, LC_CTYPE, LANG: the first that is set, non-empty and valid UTF-8; else empty.
std::string locale_text();

struct FallbackCandidate {
  std::filesystem::path path;
  uint32_t index = 0;
  uint32_t penalty = 0;
  uint8_t code_page_flag = 0;
};
using CandidateMap = std::vector<std::pair<std::string, FallbackCandidate>>;  // by script key, kept sorted

// The penalty of a face named `lower_name` (lower-cased family) of `weight` for a row.
uint32_t penalty(std::string_view lower_name, float weight, const ScriptProbe& row, std::string_view variant);
void score_font_file(const std::filesystem::path& path, std::string_view variant, CandidateMap& map);
// The same over bytes already read, recorded under `path`.
void score_font_bytes(std::span<const uint8_t> bytes, const std::filesystem::path& path, std::string_view variant,
                      CandidateMap& map);

}  // namespace scan

// The whole scan over `folders` with the CJK variant given.
std::vector<FallbackFace> fallback_faces(std::span<const std::filesystem::path> folders, std::string_view variant);
std::vector<FallbackFace> fallback_faces();

}  // namespace system
}  // namespace tandrel::fonts
