// The theme catalog: the palette files of the themes folder and the shipped palettes, loaded on a thread
// of its own within fixed limits (512 folder entries looked at, 128 palette files read, 64 KiB a file)
// and handed to the UI whole, in one reply, after which the wake callback runs. Nothing a file or the
// folder holds stops a load: each fault is logged (target tandrel_theme::catalog) and the load goes on.
// Only the newest load's reply is kept: starting a load drops the receiver of the one before.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tandrel/theme/palette.h"

namespace tandrel::theme {

inline constexpr std::size_t kMaxFolderEntries = 512;
inline constexpr std::size_t kMaxPalettes = 128;

enum class CatalogIssue : std::uint8_t {
  FolderUnreadable = 0,
  TooManyEntries = 1,
  TooManyPalettes = 2,
  LoaderNotStarted = 3
};

struct CatalogLoad {
  std::vector<CustomTheme> themes;  // sorted by file name, byte-wise
  std::optional<CustomTheme> second_theme;
  bool second_theme_failed = false;
  std::optional<CatalogIssue> issue;
};

// One reply's slot, shared by the loader (which holds it weakly) and the catalog state.
class CatalogReceiver {
 public:
  [[nodiscard]] std::optional<CatalogLoad> try_take();

 private:
  friend class CatalogSender;
  std::mutex mutex_;
  std::optional<CatalogLoad> reply_;
};

class CatalogSender {
 public:
  explicit CatalogSender(std::weak_ptr<CatalogReceiver> to) : to_(std::move(to)) {}
  // False when the receiver is gone (a newer load replaced it): the reply is dropped.
  bool send(CatalogLoad load);

 private:
  std::weak_ptr<CatalogReceiver> to_;
};

struct CatalogRequest {
  std::filesystem::path themes;
  std::vector<std::string> selected;
  bool install_shared = false;
  std::function<void()> wake;
  std::optional<CatalogSender> reply;
};

struct LoaderConfig {
  std::string name_prefix;
  bool install_shared = true;
};

struct CatalogState {
  std::shared_ptr<CatalogReceiver> receiver;
  std::optional<LoaderConfig> config;
  std::optional<CatalogIssue> issue;
};

// One palette file of the folder, checked in order: a palette file name, a regular file, at most 64 KiB,
// UTF-8, a palette. The error is the text of the first check that failed.
[[nodiscard]] std::expected<CustomTheme, std::string> load_custom_theme(const std::filesystem::path& themes,
                                                                        std::string_view name);

namespace catalog {

// The loader thread's body: one reply, then the wake callback when the reply was delivered.
void load(CatalogRequest request);

// A load on a thread named "<prefix>-themes" (or "themes"); install_shared comes from the configuration.
// `request.reply` and `request.install_shared` are set here.
void start_loader(CatalogState& state, CatalogRequest request);

}  // namespace catalog
}  // namespace tandrel::theme
