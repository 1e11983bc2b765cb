#include "tandrel/file/folders.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace tandrel::file {
namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

}  // namespace

std::optional<std::filesystem::path> state_home() {
  if (auto dir = absolute_env("XDG_STATE_HOME")) return dir;
  if (auto home = absolute_env("HOME")) return *home / ".local" / "state";
  return std::nullopt;
}

std::optional<std::filesystem::path> data_home() {
  if (auto dir = absolute_env("XDG_DATA_HOME")) return dir;
  if (auto home = absolute_env("HOME")) return *home / ".local" / "share";
  return std::nullopt;
}

std::vector<std::filesystem::path> data_dirs() {
  std::vector<std::filesystem::path> out;
  if (const char* value = std::getenv("XDG_DATA_DIRS")) {
    std::string_view rest = value;
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      const std::string_view entry = rest.substr(0, colon);
      if (entry.starts_with('/')) out.emplace_back(entry);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (out.empty()) out = {"/usr/local/share", "/usr/share"};
  return out;
}

std::optional<std::filesystem::path> runtime_dir() { return absolute_env("XDG_RUNTIME_DIR"); }

std::expected<void, std::error_code> create_folders(const std::filesystem::path& dir) {
  // Walk up to the first folder that exists, then make the missing ones top-down.
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = dir.lexically_normal(); !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::not_a_directory));
      break;
    }
    if (errno != ENOENT) return std::unexpected(std::error_code(errno, std::system_category()));
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
  }
  return {};
}

}  // namespace tandrel::file
