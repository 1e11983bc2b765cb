// Which client version a connect presents: the caller's override, the version stored less than a day ago,
// or a fresh fetch; and, when the fetch fails, the version to go on with instead of failing every connect.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvalis::client {

struct ClientVersion {
  std::uint32_t primary = 0;
  std::uint32_t secondary = 0;
  std::uint32_t tertiary = 0;

  [[nodiscard]] std::string text() const;  // "2.3000.1054751086"
  friend auto operator<=>(const ClientVersion&, const ClientVersion&) = default;
};

// A stored version is used without a fetch for this long.
inline constexpr std::chrono::seconds kStoredVersionFreshFor{86400};

// The version fields of the device record.
struct StoredVersion {
  ClientVersion version;
  std::int64_t last_fetched_ms = 0;  // wall-clock Unix milliseconds; 0: never
};

struct VersionChoice {
  enum class Kind : std::uint8_t {
    Override,  // use and store the override
    Cached,    // use the stored version, store nothing
    Fetch,     // fetch the latest version
  };
  Kind kind = Kind::Fetch;
  ClientVersion version;  // Override and Cached
};

// `now` is the wall clock as nanoseconds since the Unix epoch.
[[nodiscard]] VersionChoice choose_client_version(const std::optional<ClientVersion>& override_version,
                                                  const StoredVersion& stored, std::chrono::nanoseconds now);

// After a failed fetch: the stored version however old, else the built-in one, with a warning naming the
// fetch's error; nothing when neither exists (the connect fails). An outage of the version host must not
// stop all messaging.
[[nodiscard]] std::optional<ClientVersion> version_after_failed_fetch(const StoredVersion& stored,
                                                                      const std::optional<ClientVersion>& built_in,
                                                                      std::string_view error);

// The version in the service's web client script: "client_revision" and the digits after it give
// 2.3000.<n>; without it, an "assets-manifest-<digits>" that is not a canary build gives 2.3000.0.
[[nodiscard]] std::optional<ClientVersion> parse_sw_js_version(std::string_view script);

}  // namespace orvalis::client
