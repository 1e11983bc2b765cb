// The per-user folders of the desktop (XDG base directories) and the creation of private folders.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

namespace tandrel::file {

// $XDG_STATE_HOME, or ~/.local/state; none when neither is known. Relative values are ignored, as the
// base-directory rules say.
[[nodiscard]] std::optional<std::filesystem::path> state_home();
// $XDG_DATA_HOME, or ~/.local/share; none when neither is known.
[[nodiscard]] std::optional<std::filesystem::path> data_home();
// The system's data folders, most important first: the absolute entries of $XDG_DATA_DIRS, or
// /usr/local/share and /usr/share when it is unset or names none.
[[nodiscard]] std::vector<std::filesystem::path> data_dirs();
// $XDG_RUNTIME_DIR (per login session, owned by the user); none when unset or relative.
[[nodiscard]] std::optional<std::filesystem::path> runtime_dir();

// Creates `dir` with its missing ancestors; each folder made here is readable by this user only (0700).
// Existing folders are left as they are.
[[nodiscard]] std::expected<void, std::error_code> create_folders(const std::filesystem::path& dir);

}  // namespace tandrel::file
