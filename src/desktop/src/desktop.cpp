#include "velmora/desktop/desktop.h"

#include <fmt/core.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/log/log.h"

extern char** environ;

namespace velmora::desktop {

NotificationText hidden_notification_text() { return {"Velmora", "New message"}; }

NotificationText message_notification_text(std::string_view chat, std::string_view sender, bool show_sender,
                                           std::string_view preview, std::optional<std::string_view> account_label) {
  NotificationText t;
  t.title = account_label ? fmt::format("{} \u00b7 {}", chat, *account_label) : std::string(chat);
  t.body = show_sender ? fmt::format("{}: {}", sender, preview) : std::string(preview);
  return t;
}

std::string unread_badge_text(std::uint64_t count) {
  return count == 1 ? std::string("1 unread message") : fmt::format("{} unread messages", count);
}

Launcher xdg_open_launcher() {
  return [](const std::filesystem::path& target) -> std::expected<void, std::string> {
    // An absolute path cannot be taken for one of the launcher's options.
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(target, ec);
    if (ec) return std::unexpected(ec.message());
    std::string program = "xdg-open", arg = absolute.string();
    std::vector<char*> argv = {program.data(), arg.data(), nullptr};
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv.data(), environ);
    if (spawned != 0) return std::unexpected(fmt::format("xdg-open could not start: {}", std::strerror(spawned)));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return std::unexpected(std::string(std::strerror(errno)));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    return std::unexpected(fmt::format("xdg-open ended with status {}", WIFEXITED(status) ? WEXITSTATUS(status) : -1));
  };
}

std::expected<void, std::string> open(const std::filesystem::path& path, const Launcher& launcher) {
  std::vector<std::filesystem::path> attempts = {path};
  if (path.has_parent_path()) attempts.push_back(path.parent_path());
  std::string last;
  for (const auto& target : attempts) {
    auto opened = launcher(target);
    if (opened) return {};
    platform::log::warn("velmora::opener", "an open attempt failed: {}", opened.error());
    last = opened.error();
  }
  return std::unexpected(fmt::format("Could not open {}: {}. Open it from its folder instead.", path.string(), last));
}

}  // namespace velmora::desktop
