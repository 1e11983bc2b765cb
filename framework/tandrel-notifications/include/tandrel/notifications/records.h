// The records of the notification service: its configuration, the content of one notification with its
// limits, the events its callback receives, the error codes with their texts, and the permission values.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tandrel::notifications {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
};

struct NotifierConfig {
  // The desktop's application id (the desktop file's name): 1 to 128 ASCII letters, digits, '-', '.' or '_',
  // not starting with a dot (it also names a folder).
  std::string app_id;
  // The sender's name shown with each notification: 1 to 1024 bytes, no NUL.
  std::string display_name;
  // Filled in on the notification thread with the logo file written there; whatever the caller puts is replaced.
  std::optional<std::filesystem::path> logo_path;
  std::shared_ptr<const std::vector<std::uint8_t>> logo_png;
  Rgb logo_background;
  // Where the logo's folder goes; empty means the user's data folder ($XDG_DATA_HOME, else ~/.local/share).
  std::filesystem::path data_dir;
};

struct NotificationAction {
  std::string id;
  std::string label;
};

struct AudioDefault {};
struct AudioSilent {};
struct AudioNamed {
  std::string name;
};
using NotificationAudio = std::variant<AudioDefault, AudioSilent, AudioNamed>;

struct Notification {
  std::string title;
  std::string body;
  std::vector<NotificationAction> actions;
  std::optional<std::string> id;
  std::optional<std::filesystem::path> image;
  std::optional<std::string> category;
  NotificationAudio audio = AudioDefault{};

  [[nodiscard]] bool validate() const;
};

enum class NotificationError : std::uint8_t {
  InvalidConfiguration = 0,
  Unavailable = 1,
  SignedBundleRequired = 2,
  PermissionNotGranted = 3,
  WorkerFull = 4,
  WorkerStopped = 5,
  DeliveryFailed = 6,
};
[[nodiscard]] std::string_view error_message(NotificationError error) noexcept;

enum class NotificationPermission : std::uint8_t { Granted = 0, Undetermined = 1, Denied = 2 };

struct Shown {
  friend bool operator==(const Shown&, const Shown&) = default;
};
struct Activated {
  friend bool operator==(const Activated&, const Activated&) = default;
};
struct ActionInvoked {
  std::string id;
  friend bool operator==(const ActionInvoked&, const ActionInvoked&) = default;
};
struct Dismissed {
  friend bool operator==(const Dismissed&, const Dismissed&) = default;
};
struct Withdrawn {
  friend bool operator==(const Withdrawn&, const Withdrawn&) = default;
};
struct Failed {
  NotificationError error;
  friend bool operator==(const Failed&, const Failed&) = default;
};
using NotificationEvent = std::variant<Shown, Activated, ActionInvoked, Dismissed, Withdrawn, Failed>;

// The configuration's id and name against their limits.
[[nodiscard]] bool valid_app_id(std::string_view app_id) noexcept;
[[nodiscard]] bool valid_config(const NotifierConfig& config) noexcept;

}  // namespace tandrel::notifications
