// Where every file of the program lives. The four data folders follow the XDG base directories (config,
// state and cache below their homes, the run folder below the session's runtime folder), each named
// "velmora" and private to the user (0700). Without HOME or the XDG homes there is no private place for
// the data and nothing is chosen. Also the one-time moves at start-up: the folders of the program's former
// names into the current ones, and the single-account layout into the folder of account 1. A move is a
// rename: nothing is ever copied, and a move across file systems is refused.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace velmora::paths {

struct DataFolders {
  std::filesystem::path config;
  std::filesystem::path state;
  std::filesystem::path cache;
  std::filesystem::path run;
  friend bool operator==(const DataFolders&, const DataFolders&) = default;
};

struct AccountFolders {
  std::string id;
  std::filesystem::path state;
  std::filesystem::path cache;
};

// The variables the folders come from; tests give their own.
struct Environment {
  std::optional<std::string> home;
  std::optional<std::string> config_home;  // XDG_CONFIG_HOME
  std::optional<std::string> state_home;   // XDG_STATE_HOME
  std::optional<std::string> cache_home;   // XDG_CACHE_HOME
  std::optional<std::string> runtime_dir;  // XDG_RUNTIME_DIR
  [[nodiscard]] static Environment from_process();
};

enum class PathsErrc {
  NoHome = 1,       // no HOME and no XDG base folders
  UnsafeAccountId,  // "account id is not a safe folder name"
  CrossDevice,      // a move would need a copy
  AlreadyExists,    // the single-account files conflict with the account's own
  ArchiveKey,       // the archive's key could not follow the archive
  Io,               // the system's error, in `code`
};

struct PathsError {
  PathsErrc kind;
  std::string text;  // the full sentence shown to the user
  std::error_code code = {};
  [[nodiscard]] const std::string& message() const noexcept { return text; }
};

template <typename T>
using Result = std::expected<T, PathsError>;

// The folders of a program name N: $XDG_CONFIG_HOME/N (or ~/.config/N), $XDG_STATE_HOME/N (or
// ~/.local/state/N), $XDG_CACHE_HOME/N (or ~/.cache/N), and $XDG_RUNTIME_DIR/N or else "N.run" beside the
// state folder. None when a base is unknown (relative values count as unset). Creates nothing.
[[nodiscard]] std::optional<DataFolders> platform_dirs(std::string_view name, const Environment& env);
// The folders of "velmora", or NoHome. Creates nothing.
[[nodiscard]] Result<DataFolders> project_dirs(const Environment& env = Environment::from_process());

[[nodiscard]] std::filesystem::path settings_file(const DataFolders& folders);
[[nodiscard]] std::filesystem::path accounts_file(const DataFolders& folders);
[[nodiscard]] std::filesystem::path log_file(const DataFolders& folders);
[[nodiscard]] std::filesystem::path panic_log_file(const DataFolders& folders);
// The folders of one account; an id that is not a plain decimal number is refused. Creates nothing.
[[nodiscard]] Result<AccountFolders> account_dir(const DataFolders& folders, std::string_view id);

// Moves the folders of the former names "brellik" and "tormadin" into the current ones where those do
// not exist yet. The first error ends it; moves done before it stay done.
[[nodiscard]] Result<void> migrate_legacy_folders(const DataFolders& folders, const Environment& env);

// Creates the config, state and cache folders (0700), in that order; an existing one of ours is made
// private again. The run folder is left to the single-instance lock.
[[nodiscard]] Result<void> create_data_folders(const DataFolders& folders);

// Moves the archive's key with the archive (old and new archive path), or says why it could not.
using MoveArchiveKey =
    std::function<std::expected<void, std::string>(const std::filesystem::path&, const std::filesystem::path&)>;

// Moves a single-account layout of the state and cache folders into account 1's folders.
[[nodiscard]] Result<void> prepare_account_files(const DataFolders& folders, const MoveArchiveKey& move_archive_key);

}  // namespace velmora::paths
