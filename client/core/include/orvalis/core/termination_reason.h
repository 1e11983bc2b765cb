// Why the server refused a login (<failure reason=...>) or ended a session (<stream:error>), as the
// client records it for the run loop and reports it in its events.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "orvalis/core/connect_failure.h"

namespace orvalis::client {

enum class ConflictKind : std::uint8_t { Replaced, DeviceRemoved, Other };

struct TerminationReason {
  std::variant<ConnectFailureReason, std::uint16_t, ConflictKind> value;  // failure, stream error code, conflict

  [[nodiscard]] const ConnectFailureReason* failure() const noexcept {
    return std::get_if<ConnectFailureReason>(&value);
  }
  [[nodiscard]] std::optional<std::uint16_t> stream_error_code() const noexcept {
    if (const auto* c = std::get_if<std::uint16_t>(&value)) return *c;
    return std::nullopt;
  }
  [[nodiscard]] const ConflictKind* conflict() const noexcept { return std::get_if<ConflictKind>(&value); }
  friend bool operator==(const TerminationReason&, const TerminationReason&) = default;
};

// An unsigned decimal attribute (an optional leading "+"); none when absent, empty, not digits or too large.
[[nodiscard]] std::optional<std::uint64_t> parse_unsigned_attr(std::optional<std::string_view> text) noexcept;

}  // namespace orvalis::client
