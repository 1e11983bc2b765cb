// The eight palettes the program ships and their one-time installation into the themes folder: a shipped
// file is written once per folder and name (a manifest, ".installed-palettes", remembers which), so a
// palette the user edited or deleted is never written back; files already there are never overwritten.
// Writes go through the file writer's atomic replacement (synced file and folder). Also the rules for
// which names are palette files and how a file's name is shown.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace tandrel::theme {

struct ShippedPalette {
  std::string_view name;
  std::string_view text;
};

inline constexpr std::string_view kManifestName = ".installed-palettes";
// Where a manifest that cannot be read is moved before a new one is written.
inline constexpr std::string_view kDamagedManifestName = ".installed-palettes.damaged";

// In table (byte-wise) order.
[[nodiscard]] std::span<const ShippedPalette> shipped_palettes();
// The untouched README of the legacy "examples" folder.
[[nodiscard]] std::string_view legacy_readme();

// The shipped names recorded as installed (sorted, unique), or the error that stopped it: the folder
// cannot be made, a shipped file or the manifest cannot be written. A damaged manifest is reported with a
// warning and set aside, never silently replaced.
[[nodiscard]] std::expected<std::set<std::string>, std::error_code> install_presets(
    const std::filesystem::path& themes);

// One plain path component ending in ".json" (exact lower case; ".json" alone counts), no backslash.
[[nodiscard]] bool is_palette_file_name(std::string_view name) noexcept;
[[nodiscard]] bool is_shipped_palette(std::string_view name) noexcept;
// "Sorvane" for "sorvane.json"; else the name less a final ".json" in any case, unless nothing would remain.
[[nodiscard]] std::string palette_display_name(std::string_view file_name);

}  // namespace tandrel::theme
