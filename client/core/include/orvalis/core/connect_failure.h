// What the server's failure stanza at login says, and the client's small state types that logs name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zadazi/binary/node.h"

namespace orvalis::client {

class ConnectFailureReason {
 public:
  enum class Kind : std::uint8_t {
    Generic,
    LoggedOut,
    TempBanned,
    AccountLocked,
    UnknownLogout,
    ClientOutdated,
    BadUserAgent,
    CatExpired,
    CatInvalid,
    NotFound,
    ClientUnknown,
    InternalServerError,
    Experimental,
    ServiceUnavailable,
    Unknown,
  };

  // The reason a code selects; any code the table does not name is Unknown carrying it.
  static ConnectFailureReason from_code(std::int32_t code) noexcept;
  // The "reason" attribute of a failure stanza, read as a signed 32-bit number; missing or negative gives
  // Unknown carrying 0.
  static ConnectFailureReason from_stanza(const zadazi::binary::Node& failure);

  Kind kind() const noexcept { return kind_; }
  // The numeric reason: the table's code, or the carried one for Unknown.
  std::int32_t code() const noexcept { return code_; }
  // "LoggedOut", "Unknown(404)"
  std::string debug_string() const;
  // LoggedOut, AccountLocked and UnknownLogout log the account out.
  bool is_logged_out() const noexcept {
    return kind_ == Kind::LoggedOut || kind_ == Kind::AccountLocked || kind_ == Kind::UnknownLogout;
  }
  friend bool operator==(const ConnectFailureReason&, const ConnectFailureReason&) = default;

 private:
  ConnectFailureReason(Kind kind, std::int32_t code) : kind_(kind), code_(code) {}
  Kind kind_;
  std::int32_t code_;
};

// The temporary-ban reason of a ban code: 101..106 give 0, 1, 2, 3, 5, 4; any other code gives 5.
[[nodiscard]] std::uint8_t temp_ban_reason(std::int64_t ban_code) noexcept;

enum class SupervisionState : std::uint8_t { Reachable, Reconnecting, Paused, Unsupervised, Finished };
[[nodiscard]] std::string_view debug_string(SupervisionState s) noexcept;

enum class ShutdownStepOutcome : std::uint8_t { Completed, Failed, TimedOut, Unobserved };
[[nodiscard]] std::string_view debug_string(ShutdownStepOutcome o) noexcept;

}  // namespace orvalis::client
