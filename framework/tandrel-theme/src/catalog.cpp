#include "tandrel/theme/catalog.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>
#include <thread>

#include "platform/log/log.h"
#include "platform/utf8/utf8.h"
#include "tandrel/theme/presets.h"

namespace tandrel::theme {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "tandrel_theme::catalog";

void sort_by_name(std::vector<CustomTheme>& themes) {
  std::sort(themes.begin(), themes.end(),
            [](const CustomTheme& a, const CustomTheme& b) { return a.filename < b.filename; });
}

bool entry_exists(const fs::path& path) {
  std::error_code ec;
  static_cast<void>(fs::status(path, ec));
  return !ec;
}

// The names the walk collects, or the issue that ended it.
struct FolderNames {
  std::vector<std::string> names;
  std::optional<CatalogIssue> issue;
};

FolderNames list_folder(const fs::path& themes, const std::vector<std::string>& selected) {
  FolderNames out;
  std::error_code ec;
  fs::directory_iterator it(themes, ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory) {
      platform::log::warn(kTarget, "unable to read themes at {}: {}", themes.string(), ec.message());
      out.issue = CatalogIssue::FolderUnreadable;
    }
    return out;
  }
  std::size_t seen = 0;
  for (fs::directory_iterator end; it != end;) {
    if (++seen > kMaxFolderEntries) {
      out.names.clear();
      out.issue = CatalogIssue::TooManyEntries;
      return out;
    }
    const fs::directory_entry& entry = *it;
    const std::string name = entry.path().filename().string();
    std::error_code kind_ec;
    const auto link = entry.symlink_status(kind_ec);
    if (kind_ec) {
      platform::log::warn(kTarget, "unable to read theme entry: {}", kind_ec.message());
    } else if (platform::utf8::is_valid(name) && is_palette_file_name(name) &&
               std::find(selected.begin(), selected.end(), name) == selected.end()) {
      bool keep = !fs::is_directory(link);
      if (fs::is_symlink(link)) {
        std::error_code target_ec;
        const auto target = fs::status(entry.path(), target_ec);
        keep = !target_ec && !fs::is_directory(target);
      }
      if (keep) out.names.push_back(name);
    }
    it.increment(ec);
    if (ec) {
      platform::log::warn(kTarget, "unable to read theme entry: {}", ec.message());
      break;
    }
  }
  return out;
}

void name_this_thread(const std::string& name) {
  // The kernel keeps 15 bytes of a thread's name.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace

std::optional<CatalogLoad> CatalogReceiver::try_take() {
  std::lock_guard lock(mutex_);
  return std::exchange(reply_, std::nullopt);
}

bool CatalogSender::send(CatalogLoad load) {
  const auto to = to_.lock();
  if (!to) return false;
  std::lock_guard lock(to->mutex_);
  to->reply_ = std::move(load);
  return true;
}

std::expected<CustomTheme, std::string> load_custom_theme(const fs::path& themes, std::string_view name) {
  if (!is_palette_file_name(name)) return std::unexpected("expected a JSON filename in the themes folder");
  const fs::path path = themes / name;
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec) return std::unexpected(ec.message());
  if (!fs::is_regular_file(status)) return std::unexpected("expected a regular file, not a directory");
  const auto size = fs::file_size(path, ec);
  if (ec) return std::unexpected(ec.message());
  if (size > kPaletteFileLimit) return std::unexpected("theme exceeds the 64 KiB file limit");
  // Opened without blocking and checked again, so a file swapped for a pipe since the check cannot hold the
  // loader up.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()).message());
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected("expected a regular file, not a directory");
  }
  std::string bytes(kPaletteFileLimit + 1, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const std::string error = std::error_code(errno, std::system_category()).message();
      ::close(fd);
      return std::unexpected(error);
    }
    if (n == 0) break;
    got += std::size_t(n);
  }
  ::close(fd);
  bytes.resize(got);
  if (bytes.size() > kPaletteFileLimit) return std::unexpected("theme exceeds the 64 KiB file limit");
  if (!platform::utf8::is_valid(bytes)) return std::unexpected("expected UTF-8 JSON");
  auto palette = parse_palette_file(bytes);
  if (!palette) return std::unexpected(palette.error());
  return CustomTheme{std::string(name), *palette};
}

namespace catalog {

void load(CatalogRequest request) {
  const fs::path& themes = request.themes;
  std::set<std::string> installed;
  if (request.install_shared) {
    auto got = install_presets(themes);
    if (got) {
      installed = std::move(*got);
    } else {
      platform::log::warn(kTarget, "unable to install the shared palettes: {}", got.error().message());
    }
  }
  std::vector<std::string> selected;
  for (const std::string& name : request.selected) {
    if (request.install_shared && is_shipped_palette(name) && !entry_exists(themes / name)) continue;
    selected.push_back(name);
  }
  CatalogLoad reply;
  for (const std::string& name : selected) {
    auto theme = load_custom_theme(themes, name);
    if (theme) {
      reply.themes.push_back(std::move(*theme));
    } else {
      platform::log::warn(kTarget, "unable to load selected theme {}: {}", name, theme.error());
    }
  }
  FolderNames folder = list_folder(themes, selected);
  reply.issue = folder.issue;
  std::sort(folder.names.begin(), folder.names.end());
  const std::size_t loaded_selected = reply.themes.size();
  if (loaded_selected + folder.names.size() > kMaxPalettes) reply.issue = CatalogIssue::TooManyPalettes;
  const std::size_t room = kMaxPalettes - std::min(kMaxPalettes, loaded_selected);
  for (std::size_t i = 0; i < folder.names.size() && i < room; ++i) {
    auto theme = load_custom_theme(themes, folder.names[i]);
    if (theme) {
      reply.themes.push_back(std::move(*theme));
    } else {
      // The file is left as it is: it is never rewritten, only kept out of the catalog.
      platform::log::warn(kTarget, "unable to load theme {}: {}", folder.names[i], theme.error());
    }
  }
  sort_by_name(reply.themes);
  if (request.install_shared) {
    for (const ShippedPalette& p : shipped_palettes()) {
      auto palette = parse_palette_file(p.text);
      if (!palette) platform::log::panic(fmt::format("the shared palette {} is invalid: {}", p.name, palette.error()));
      const bool listed = std::any_of(reply.themes.begin(), reply.themes.end(),
                                      [&](const CustomTheme& t) { return t.filename == p.name; });
      const bool selected_present =
          std::find(selected.begin(), selected.end(), p.name) != selected.end() && entry_exists(themes / p.name);
      // A recorded name stands for the folder's own file, unless the folder could not be read through: then
      // the shipped text takes its place rather than leaving the palette out.
      const bool folder_read = !folder.issue || folder.issue == CatalogIssue::TooManyPalettes;
      if ((installed.contains(std::string(p.name)) && folder_read) || listed || selected_present) continue;
      reply.themes.push_back(CustomTheme{std::string(p.name), *palette});
    }
    sort_by_name(reply.themes);
  }
  if (request.reply && request.reply->send(std::move(reply)) && request.wake) request.wake();
}

void start_loader(CatalogState& state, CatalogRequest request) {
  auto receiver = std::make_shared<CatalogReceiver>();
  const std::string name = state.config ? state.config->name_prefix + "-themes" : "themes";
  request.install_shared = state.config && state.config->install_shared;
  request.reply = CatalogSender(receiver);
  try {
    std::thread([name, request = std::move(request)]() mutable {
      name_this_thread(name);
      load(std::move(request));
    }).detach();
  } catch (const std::system_error& e) {
    platform::log::warn(kTarget, "unable to start the theme loader: {}", e.code().message());
    state.issue = CatalogIssue::LoaderNotStarted;
    return;
  }
  state.receiver = std::move(receiver);
}

}  // namespace catalog
}  // namespace tandrel::theme
