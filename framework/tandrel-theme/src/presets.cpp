#include "tandrel/theme/presets.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/log/log.h"
#include "platform/utf8/utf8.h"
#include "tandrel/file/atomic_write.h"
#include "tandrel/file/folders.h"

namespace tandrel::theme {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLegacyReadme =
    "These are the palettes the app ships with, as palette files.\n"
    "\n"
    "This folder is rewritten each time the app starts, so edits here do not\n"
    "last and the app never loads these files as themes. To make one your own,\n"
    "copy it into the themes folder (the folder above this one), give it a new\n"
    "name if you like, and change its colours. It then appears in the theme\n"
    "picker; a copy with the same name as a shipped palette replaces it.\n"
    "\n"
    "Each file names a base (dark or light) and any colours to change, as\n"
    "#RRGGBB or #RRGGBBAA.\n";

std::optional<std::string> read_small_file(const fs::path& path, std::error_code& ec) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ec = std::make_error_code(std::errc::io_error);
    return std::nullopt;
  }
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) {
    ec = std::make_error_code(std::errc::io_error);
    return std::nullopt;
  }
  return bytes;
}

std::optional<std::string_view> shipped_text(std::string_view name) {
  for (const ShippedPalette& p : shipped_palettes()) {
    if (p.name == name) return p.text;
  }
  return std::nullopt;
}

// The legacy folder goes only when every entry is an untouched shipped file or its README.
void remove_legacy_examples(const fs::path& themes) {
  std::error_code ec;
  const fs::path examples = themes / "examples";
  if (!fs::is_directory(fs::symlink_status(examples, ec))) return;
  std::vector<fs::path> files;
  for (fs::directory_iterator it(examples, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (!fs::is_regular_file(fs::symlink_status(p, ec)) || ec) return;
    const std::string name = p.filename().string();
    if (!platform::utf8::is_valid(name)) return;
    const std::optional<std::string_view> expected = name == "README.txt" ? kLegacyReadme : shipped_text(name);
    if (!expected) return;
    auto bytes = read_small_file(p, ec);
    if (!bytes || *bytes != *expected) return;
    files.push_back(p);
  }
  if (ec) return;
  for (const fs::path& p : files) fs::remove(p, ec);
  fs::remove(examples, ec);
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The manifest's names; a manifest that exists but is no text of names is set aside with a warning.
std::set<std::string> read_manifest(const fs::path& themes) {
  const fs::path path = themes / kManifestName;
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec || !fs::exists(status)) return {};
  auto bytes = fs::is_regular_file(status) ? read_small_file(path, ec) : std::nullopt;
  const bool damaged = !bytes || !platform::utf8::is_valid(*bytes) || bytes->find('\0') != std::string::npos;
  if (damaged) {
    const fs::path aside = themes / kDamagedManifestName;
    fs::rename(path, aside, ec);
    platform::log::warn("tandrel_theme::catalog", "the palette manifest {} is damaged; it is kept as {}{}",
                        path.string(), aside.string(), ec ? ": " + ec.message() : std::string());
    return {};
  }
  std::set<std::string> names;
  std::string_view rest = *bytes;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    names.emplace(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return names;
}

}  // namespace

std::string_view legacy_readme() { return kLegacyReadme; }

std::expected<std::set<std::string>, std::error_code> install_presets(const fs::path& themes) {
  if (auto made = file::create_folders(themes); !made) return std::unexpected(made.error());
  remove_legacy_examples(themes);
  std::set<std::string> installed = read_manifest(themes);
  bool gained = false;
  for (const ShippedPalette& p : shipped_palettes()) {
    if (installed.contains(std::string(p.name))) continue;
    std::error_code ec;
    const fs::path target = themes / p.name;
    if (!fs::exists(fs::symlink_status(target, ec))) {
      if (auto written = file::write_atomic(target, as_bytes(p.text)); !written)
        return std::unexpected(written.error());
    }
    installed.emplace(p.name);
    gained = true;
  }
  if (gained) {
    std::string manifest;
    for (const std::string& name : installed) manifest += name + "\n";
    if (auto written = file::write_atomic(themes / kManifestName, as_bytes(manifest)); !written)
      return std::unexpected(written.error());
  }
  return installed;
}

bool is_palette_file_name(std::string_view name) noexcept {
  if (name == "." || name == ".." || name.empty()) return false;
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  return name.ends_with(".json");
}

bool is_shipped_palette(std::string_view name) noexcept { return shipped_text(name).has_value(); }

std::string palette_display_name(std::string_view file_name) {
  if (file_name == "sorvane.json") return "Sorvane";
  constexpr std::string_view kSuffix = ".json";
  if (file_name.size() > kSuffix.size()) {
    const std::string_view tail = file_name.substr(file_name.size() - kSuffix.size());
    const bool json = std::equal(tail.begin(), tail.end(), kSuffix.begin(),
                                 [](char a, char b) { return (a >= 'A' && a <= 'Z' ? char(a - 'A' + 'a') : a) == b; });
    if (json) return std::string(file_name.substr(0, file_name.size() - kSuffix.size()));
  }
  return std::string(file_name);
}

}  // namespace tandrel::theme
