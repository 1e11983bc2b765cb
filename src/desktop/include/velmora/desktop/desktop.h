// Small pieces that tie the program to the desktop: the texts of notifications and of the unread badge, and
// opening a received file with the desktop's default application (its folder when the file has none). The
// launcher gets the path as one argument of its own, never through a shell.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::desktop {

struct NotificationText {
  std::string title;
  std::string body;
  friend bool operator==(const NotificationText&, const NotificationText&) = default;
};

// For a notification whose content must not be shown.
[[nodiscard]] NotificationText hidden_notification_text();
[[nodiscard]] NotificationText message_notification_text(std::string_view chat, std::string_view sender,
                                                         bool show_sender, std::string_view preview,
                                                         std::optional<std::string_view> account_label);
// "1 unread message", "0 unread messages", "1000 unread messages".
[[nodiscard]] std::string unread_badge_text(std::uint64_t count);

// Opens a target with the desktop's default application; the launcher's error text on failure.
using Launcher = std::function<std::expected<void, std::string>(const std::filesystem::path&)>;
// xdg-open, started without a shell and waited for.
[[nodiscard]] Launcher xdg_open_launcher();

// The file, else its folder; "Could not open <path>: <error>. Open it from its folder instead." when neither opens.
[[nodiscard]] std::expected<void, std::string> open(const std::filesystem::path& path, const Launcher& launcher);

}  // namespace velmora::desktop
