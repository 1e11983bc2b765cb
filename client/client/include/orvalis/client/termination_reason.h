// Why the server refused a login (<failure reason=...>) or ended a session (<stream:error>), as the
// client records it for the run loop and reports it in its events.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace orvalis::client {

struct ConnectFailureReason {
  enum class Kind : std::uint8_t {
    Generic,              // 400
    LoggedOut,            // 401
    TempBanned,           // 402
    AccountLocked,        // 403
    UnknownLogout,        // 406
    ClientOutdated,       // 405
    BadUserAgent,         // 409
    CatExpired,           // 413
    CatInvalid,           // 414
    NotFound,             // 415
    ClientUnknown,        // 418
    InternalServerError,  // 500
    Experimental,         // 501
    ServiceUnavailable,   // 503
    Unknown,
  };
  Kind kind = Kind::Unknown;
  std::int32_t code = 0;  // Unknown only

  // From the "reason" attribute; absent, non-numeric or 2^31 and more: Unknown(0).
  [[nodiscard]] static ConnectFailureReason from_attr(std::optional<std::string_view> reason);
  // "LoggedOut", "Unknown(999)".
  [[nodiscard]] std::string debug_string() const;
  [[nodiscard]] bool is_logged_out() const noexcept {
    return kind == Kind::LoggedOut || kind == Kind::AccountLocked || kind == Kind::UnknownLogout;
  }
  friend bool operator==(const ConnectFailureReason&, const ConnectFailureReason&) = default;
};

struct TempBanReason {
  enum class Kind : std::uint8_t {
    SentToTooManyPeople,     // 101
    BlockedByUsers,          // 102
    CreatedTooManyGroups,    // 103
    SentTooManySameMessage,  // 104
    BroadcastList,           // 106
    Unknown,
  };
  Kind kind = Kind::Unknown;
  std::int32_t code = 0;

  [[nodiscard]] static TempBanReason from_code(std::int32_t code) noexcept;
  friend bool operator==(const TempBanReason&, const TempBanReason&) = default;
};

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
