// The account's own device record as the client holds it: the stored row plus what lives only in memory
// (the properties presented at pairing, the user agent, the salt pin). Copies share the immutable parts;
// key material wipes itself when a copy is released.
#pragma once

#include <orvalis/store/device.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvalis::persistence {

struct AppVersion {
  std::optional<std::uint32_t> primary;
  std::optional<std::uint32_t> secondary;
  std::optional<std::uint32_t> tertiary;
  std::optional<std::uint32_t> quaternary;
  std::optional<std::uint32_t> quinary;

  friend bool operator==(const AppVersion&, const AppVersion&) = default;
};

// Always replaced whole.
struct HistorySyncConfig {
  std::vector<std::string> texts;
  std::array<std::optional<std::uint32_t>, 12> settings{};
  std::optional<bool> support_extras;

  friend bool operator==(const HistorySyncConfig&, const HistorySyncConfig&) = default;
};

struct DeviceProps {
  std::optional<std::string> os;
  std::optional<std::string> other;  // never changed here
  std::optional<AppVersion> version;
  std::optional<std::uint32_t> platform_type;
  std::optional<bool> require_full_sync;
  std::optional<HistorySyncConfig> history_sync_config;

  friend bool operator==(const DeviceProps&, const DeviceProps&) = default;
};

// Fields a builder may override in the properties; absent ones keep the current values.
struct DevicePropsOverride {
  std::optional<std::string> os;
  std::optional<AppVersion> version;
  std::optional<std::uint32_t> platform_type;
  std::optional<bool> require_full_sync;
  std::optional<HistorySyncConfig> history_sync_config;

  [[nodiscard]] bool any() const noexcept {
    return os || version || platform_type || require_full_sync || history_sync_config;
  }
};

// The client profile the login payload presents. Its user agent carries `device_type` as its code,
// `app_version` twice, `platform`, `mcc`, `device` when present, `language` and `country`; `web_code`, when
// present, goes into the web information; `profile_flag` is the login's own flag.
struct UserAgent {
  std::string platform = "Desktop";
  std::string app_version = "0.1.0";
  std::string mcc;
  std::string language = "en";
  std::string country = "US";
  std::optional<std::string> device;
  std::uint32_t release_channel = 0;
  std::uint32_t os_build = 14;
  std::uint32_t device_type = 1;
  std::optional<std::uint32_t> web_code;
  bool profile_flag = false;

  friend bool operator==(const UserAgent&, const UserAgent&) = default;
};

// The process-wide default properties every new record starts with.
[[nodiscard]] std::shared_ptr<const DeviceProps> default_device_props();

struct DeviceRecord {
  store::Device row;
  std::shared_ptr<const DeviceProps> props = default_device_props();
  UserAgent user_agent;
  // Set once a command stored or removed the salt explicitly; not stored, so a loaded record is unpinned.
  bool nct_salt_pinned = false;
};

// The one generator of a new device identity: fresh keys, the signed pre-key signed by the identity key, a
// random registration id in 1..=2147483647, the default client version and `now_ms` as the rotation
// baseline. A store creates its device row from what this makes; it makes no keys itself.
[[nodiscard]] store::Device new_device(std::int64_t now_ms);

}  // namespace orvalis::persistence
