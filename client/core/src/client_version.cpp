#include "orvalis/core/client_version.h"

#include <fmt/core.h>
#include <platform/log/log.h>

#include <charconv>
#include <limits>

namespace orvalis::client {

namespace {

constexpr std::string_view kLog = "orvalis::version";

// The stored instant in nanoseconds since the epoch; nothing when it does not fit.
std::optional<std::int64_t> stored_at_ns(std::int64_t ms) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 1'000'000;
  if (ms > kMax || ms < -kMax) return std::nullopt;
  return ms * 1'000'000;
}

bool has_stored(const StoredVersion& s) { return s.last_fetched_ms != 0 && s.version != ClientVersion{}; }

}  // namespace

std::string ClientVersion::text() const { return fmt::format("{}.{}.{}", primary, secondary, tertiary); }

VersionChoice choose_client_version(const std::optional<ClientVersion>& override_version, const StoredVersion& stored,
                                    std::chrono::nanoseconds now) {
  if (override_version) {
    platform::log::debug(kLog, "Using user-provided override version: {}", override_version->text());
    return {VersionChoice::Kind::Override, *override_version};
  }
  if (stored.last_fetched_ms != 0) {
    if (auto at = stored_at_ns(stored.last_fetched_ms)) {
      // A stored time in the future counts as fresh; an age too large to compute is stale.
      std::int64_t age = 0;
      const bool overflow = __builtin_sub_overflow(now.count(), *at, &age);
      const bool fresh = overflow ? now.count() < *at : age <= std::chrono::nanoseconds(kStoredVersionFreshFor).count();
      if (fresh) {
        platform::log::debug(kLog, "Using cached version: {}", stored.version.text());
        return {VersionChoice::Kind::Cached, stored.version};
      }
    }
  }
  platform::log::debug(kLog, "WhatsApp version is stale or missing, fetching latest...");
  return {VersionChoice::Kind::Fetch, {}};
}

std::optional<ClientVersion> version_after_failed_fetch(const StoredVersion& stored,
                                                        const std::optional<ClientVersion>& built_in,
                                                        std::string_view error) {
  if (has_stored(stored)) {
    platform::log::warn(kLog, "Failed to fetch latest WhatsApp version ({}); going on with the stored version {}",
                        error, stored.version.text());
    return stored.version;
  }
  if (built_in) {
    platform::log::warn(kLog, "Failed to fetch latest WhatsApp version ({}); going on with the built-in version {}",
                        error, built_in->text());
    return built_in;
  }
  return std::nullopt;
}

std::optional<ClientVersion> parse_sw_js_version(std::string_view script) {
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  if (const auto at = script.find("client_revision"); at != std::string_view::npos) {
    std::size_t i = at + std::string_view("client_revision").size();
    while (i < script.size() && !is_digit(script[i])) ++i;
    std::size_t end = i;
    while (end < script.size() && is_digit(script[end])) ++end;
    std::uint32_t n = 0;
    const auto [ptr, ec] = std::from_chars(script.data() + i, script.data() + end, n);
    if (end > i && ec == std::errc() && ptr == script.data() + end) return ClientVersion{2, 3000, n};
  }
  constexpr std::string_view kManifest = "assets-manifest-";
  const auto at = script.find(kManifest);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t start = at + kManifest.size();
  std::size_t end = start;
  while (end < script.size() && is_digit(script[end])) ++end;
  if (end == start || end == script.size()) return std::nullopt;  // the run must be ended by a non-digit
  std::string canary = "wa";
  canary.append(script.substr(start, end - start));
  canary.append(".canary");
  if (script.find(canary) != std::string_view::npos) return std::nullopt;
  return ClientVersion{2, 3000, 0};
}

}  // namespace orvalis::client
