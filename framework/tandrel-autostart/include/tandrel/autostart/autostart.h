// Launch at login: a desktop entry in the user's autostart folder ($XDG_CONFIG_HOME/autostart, else
// ~/.config/autostart) named after the application id. No state is kept between calls: the file is the
// only record, and an entry that the user switched off (Hidden, or GNOME's enabled key) counts as off.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace tandrel::autostart {

struct AutostartConfig {
  std::string id;               // names the desktop file
  std::string name;             // the entry's Name
  std::string hidden_argument;  // makes the application start hidden
};

enum class AutostartMode : std::uint8_t { Enabled = 0, EnabledHidden = 1, Disabled = 2 };

struct AutostartStatus {
  bool on = false;
  bool start_hidden = false;
  friend bool operator==(const AutostartStatus&, const AutostartStatus&) = default;
};

// Applies the mode and gives the state read back; the first failure otherwise.
[[nodiscard]] std::expected<AutostartStatus, std::error_code> set(const AutostartConfig& config, AutostartMode mode);
// Anything unreadable counts as off.
[[nodiscard]] AutostartStatus status(const AutostartConfig& config);

// The entry's path; empty when there is no config folder or the id cannot name a file of its own.
[[nodiscard]] std::filesystem::path entry_path(const AutostartConfig& config);

// Whether XDG_CURRENT_DESKTOP names GNOME among its entries (ASCII case ignored).
[[nodiscard]] bool is_gnome();

}  // namespace tandrel::autostart
