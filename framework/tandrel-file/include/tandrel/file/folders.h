// The per-user folders of the desktop (XDG base directories) and the creation of private folders.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <system_error>

namespace tandrel::file {

// $XDG_STATE_HOME, or ~/.local/state; none when neither is known. Relative values are ignored, as the
// base-directory rules say.
[[nodiscard]] std::optional<std::filesystem::path> state_home();
// $XDG_RUNTIME_DIR (per login session, owned by the user); none when unset or relative.
[[nodiscard]] std::optional<std::filesystem::path> runtime_dir();

// Creates `dir` with its missing ancestors; each folder made here is readable by this user only (0700).
// Existing folders are left as they are.
[[nodiscard]] std::expected<void, std::error_code> create_folders(const std::filesystem::path& dir);

}  // namespace tandrel::file
