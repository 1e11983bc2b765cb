#include "velmora/paths/paths.h"

#include <fmt/core.h>
#include <fmt/std.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/log/log.h"
#include "tandrel/file/folders.h"
#include "velmora/util/util.h"

namespace velmora::paths {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "velmora::paths";

std::optional<fs::path> absolute(const std::optional<std::string>& value) {
  if (!value || value->empty() || (*value)[0] != '/') return std::nullopt;
  return fs::path(*value);
}

std::optional<fs::path> base(const std::optional<std::string>& xdg, const std::optional<std::string>& home,
                             std::string_view below_home) {
  if (auto dir = absolute(xdg)) return dir;
  if (auto h = absolute(home)) return *h / below_home;
  return std::nullopt;
}

std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

PathsError io_error(std::string_view what, const fs::path& path, std::error_code code) {
  return {PathsErrc::Io, fmt::format("could not {} {}: {}", what, path.string(), code.message()), code};
}

enum class Kind { Folder, File };

// Renames `from` to `to` when `from` is there and `to` is not. A folder must be a real folder, not a link.
Result<void> move_if_absent(const fs::path& from, const fs::path& to, Kind kind) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return {};
  if (kind == Kind::Folder && !S_ISDIR(st.st_mode)) return {};
  struct stat dst {};
  if (::lstat(to.c_str(), &dst) == 0) return {};
  if (errno != ENOENT) return std::unexpected(io_error("inspect", to, {errno, std::system_category()}));
  if (auto made = tandrel::file::create_folders(to.parent_path()); !made) {
    return std::unexpected(io_error("create", to.parent_path(), made.error()));
  }
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    const int err = errno;
    if (err == EXDEV) {
      return std::unexpected(PathsError{
          PathsErrc::CrossDevice,
          fmt::format("{} cannot be moved to {} because they are on different file systems, and Velmora does not "
                      "copy its data. Nothing was copied; move it by hand and start Velmora again",
                      from.string(), to.string()),
          {err, std::system_category()}});
    }
    return std::unexpected(io_error(fmt::format("move {} to", from.string()), to, {err, std::system_category()}));
  }
  platform::log::info(kTarget, "moved {} to {}", from.string(), to.string());
  return {};
}

bool exists_no_follow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

constexpr std::array<std::string_view, 4> kSessionFiles = {"session.db-wal", "session.db-shm", "session.db-journal",
                                                           "session.db"};
constexpr std::array<std::string_view, 4> kArchiveFiles = {"archive.db-wal", "archive.db-shm", "archive.db-journal",
                                                           "archive.db"};
constexpr std::array<std::string_view, 8> kSingleAccountFiles = {
    "session.db-wal", "session.db-shm", "session.db-journal", "session.db",
    "archive.db-wal", "archive.db-shm", "archive.db-journal", "archive.db"};

bool contains(std::span<const std::string_view> list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

Environment Environment::from_process() {
  return {env_var("HOME"), env_var("XDG_CONFIG_HOME"), env_var("XDG_STATE_HOME"), env_var("XDG_CACHE_HOME"),
          env_var("XDG_RUNTIME_DIR")};
}

std::optional<DataFolders> platform_dirs(std::string_view name, const Environment& env) {
  auto config = base(env.config_home, env.home, ".config");
  auto state = base(env.state_home, env.home, ".local/state");
  auto cache = base(env.cache_home, env.home, ".cache");
  if (!config || !state || !cache) return std::nullopt;
  DataFolders f{*config / name, *state / name, *cache / name, {}};
  if (auto run = absolute(env.runtime_dir)) {
    f.run = *run / name;
  } else {
    f.run = *state / (std::string(name) + ".run");
  }
  return f;
}

Result<DataFolders> project_dirs(const Environment& env) {
  if (auto f = platform_dirs("velmora", env)) return *f;
  return std::unexpected(PathsError{
      PathsErrc::NoHome,
      "Neither HOME nor the XDG base folders (XDG_CONFIG_HOME, XDG_STATE_HOME, XDG_CACHE_HOME) are set, so there "
      "is no private folder for Velmora's data and keys. Set HOME and start Velmora again",
      {}});
}

fs::path settings_file(const DataFolders& folders) { return folders.config / "settings.json"; }
fs::path accounts_file(const DataFolders& folders) { return folders.config / "accounts.json"; }
fs::path log_file(const DataFolders& folders) { return folders.state / "velmora.log"; }
fs::path panic_log_file(const DataFolders& folders) { return folders.state / "panic.log"; }

Result<AccountFolders> account_dir(const DataFolders& folders, std::string_view id) {
  if (!util::is_account_id(id)) {
    return std::unexpected(PathsError{PathsErrc::UnsafeAccountId, "account id is not a safe folder name", {}});
  }
  return AccountFolders{std::string(id), folders.state / "accounts" / id, folders.cache / "accounts" / id};
}

Result<void> migrate_legacy_folders(const DataFolders& folders, const Environment& env) {
  for (std::string_view former : {"brellik", "tormadin"}) {
    if (auto old = platform_dirs(former, env)) {
      if (auto r = move_if_absent(old->config, folders.config, Kind::Folder); !r) return r;
      if (auto r = move_if_absent(old->state, folders.state, Kind::Folder); !r) return r;
      if (auto r = move_if_absent(old->cache, folders.cache, Kind::Folder); !r) return r;
    }
    if (auto config_base = base(env.config_home, env.home, ".config")) {
      if (auto r = move_if_absent(*config_base / former / "data", *config_base / "velmora" / "data", Kind::Folder);
          !r) {
        return r;
      }
    }
  }
  return {};
}

Result<void> create_data_folders(const DataFolders& folders) {
  for (const auto* dir : {&folders.config, &folders.state, &folders.cache}) {
    if (auto made = tandrel::file::create_folders(*dir); !made) {
      return std::unexpected(io_error("create", *dir, made.error()));
    }
    // A folder left by an earlier run or another tool may be readable by others; the keys live below it.
    if (::chmod(dir->c_str(), 0700) != 0) {
      return std::unexpected(io_error("make private", *dir, {errno, std::system_category()}));
    }
  }
  return {};
}

Result<void> prepare_account_files(const DataFolders& folders, const MoveArchiveKey& move_archive_key) {
  const auto present = util::existing_names(folders.state, kSingleAccountFiles);
  auto account = account_dir(folders, "1");
  if (!account) return std::unexpected(std::move(account.error()));
  if (!present.empty()) {
    if (exists_no_follow(account->state / "session.db")) {
      platform::log::warn(kTarget,
                          "single-account files beside a linked account folder are left alone: an older Velmora "
                          "may still be installed");
      return {};
    }
    for (const auto* dir : {&account->state, &account->cache}) {
      if (auto made = tandrel::file::create_folders(*dir); !made) {
        return std::unexpected(io_error("create", *dir, made.error()));
      }
    }
    for (auto name : present) {
      if (exists_no_follow(account->state / name)) {
        return std::unexpected(PathsError{
            PathsErrc::AlreadyExists,
            fmt::format("{} holds a single-account setup, but {} already exists. Nothing was moved; move one of them "
                        "away and start Velmora again",
                        folders.state.string(), (account->state / name).string()),
            std::make_error_code(std::errc::file_exists)});
      }
    }
    for (auto name : present) {
      if (!contains(kSessionFiles, name)) continue;
      if (auto r = move_if_absent(folders.state / name, account->state / name, Kind::File); !r) return r;
    }
    if (contains(present, "archive.db")) {
      if (auto moved = move_archive_key(folders.state / "archive.db", account->state / "archive.db"); !moved) {
        return std::unexpected(PathsError{
            PathsErrc::ArchiveKey,
            "Could not move the archive's key to the new account folder, so the archive was left where it is: " +
                moved.error(),
            {}});
      }
    }
    for (auto name : present) {
      if (!contains(kArchiveFiles, name)) continue;
      if (auto r = move_if_absent(folders.state / name, account->state / name, Kind::File); !r) return r;
    }
  }
  if (auto r = move_if_absent(folders.state / "stickers", account->state / "stickers", Kind::Folder); !r) return r;
  for (std::string_view name : {"media", "avatars", "stickers"}) {
    if (auto r = move_if_absent(folders.cache / name, account->cache / name, Kind::Folder); !r) return r;
  }
  for (std::string_view ext : {"jpg", "png", "webp", "gif"}) {
    const std::string name = fmt::format("wallpaper.{}", ext);
    if (auto r = move_if_absent(folders.state / name, account->state / name, Kind::File); !r) return r;
  }
  return {};
}

}  // namespace velmora::paths
