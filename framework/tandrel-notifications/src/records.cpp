#include "tandrel/notifications/records.h"

#include <algorithm>

namespace tandrel::notifications {

namespace {

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

bool sized(std::string_view s, std::size_t min, std::size_t max) { return s.size() >= min && s.size() <= max; }

// Below U+0020, or U+007F to U+009F (0xC2 0x80..0x9F in UTF-8).
bool has_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      return true;
    }
  }
  return false;
}

bool valid_key(std::string_view s) { return sized(s, 1, 256) && !has_control(s); }

}  // namespace

std::string_view error_message(NotificationError error) noexcept {
  switch (error) {
    case NotificationError::InvalidConfiguration:
      return "invalid notification configuration";
    case NotificationError::Unavailable:
      return "native notifications are unavailable";
    case NotificationError::SignedBundleRequired:
      return "notifications require a signed application bundle";
    case NotificationError::PermissionNotGranted:
      return "notification permission is not granted";
    case NotificationError::WorkerFull:
      return "notification worker is full";
    case NotificationError::WorkerStopped:
      return "notification worker stopped";
    case NotificationError::DeliveryFailed:
      return "native notification delivery failed";
  }
  return "native notification delivery failed";
}

bool valid_app_id(std::string_view app_id) noexcept {
  if (!sized(app_id, 1, 128)) return false;
  // The id names a folder of its own: ".", ".." and hidden names would land elsewhere.
  if (app_id.front() == '.') return false;
  return std::all_of(app_id.begin(), app_id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

bool valid_config(const NotifierConfig& config) noexcept {
  return valid_app_id(config.app_id) && sized(config.display_name, 1, 1024) && !has_nul(config.display_name);
}

bool Notification::validate() const {
  if (!sized(title, 1, 4096) || has_nul(title)) return false;
  if (body.size() > 65536 || has_nul(body)) return false;
  if (id && !valid_key(*id)) return false;
  if (actions.size() > 4) return false;
  for (std::size_t i = 0; i < actions.size(); ++i) {
    const auto& a = actions[i];
    if (!valid_key(a.id) || !sized(a.label, 1, 512) || has_nul(a.label)) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (actions[j].id == a.id) return false;
    }
  }
  if (const auto* named = std::get_if<AudioNamed>(&audio)) {
    const std::string& n = named->name;
    if (!sized(n, 1, 256) || n.find_first_of("/\\") != std::string::npos || n == "." || n == "..") return false;
  }
  return true;
}

}  // namespace tandrel::notifications
