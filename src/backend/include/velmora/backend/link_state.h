// LinkState: the worker's view of its account's link to the phone, as it is logged and shown. "unlinked"
// carries what the link screen shows (QR text, pairing code, the number being linked); "disconnected" and
// "failed" carry their reason, the latter a sentence for the user.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::backend {

struct LinkState {
  enum class Kind : std::uint8_t { Starting, Unlinked, Connecting, Connected, Disconnected, LoggedOut, Failed };
  Kind kind = Kind::Starting;
  std::optional<std::string> qr_code;        // Unlinked
  std::optional<std::string> pairing_code;   // Unlinked
  std::optional<std::string> pairing_phone;  // Unlinked
  std::string reason;                        // Disconnected, Failed

  [[nodiscard]] static LinkState of(Kind kind, std::string reason = {}) {
    LinkState s;
    s.kind = kind;
    s.reason = std::move(reason);
    return s;
  }
  // "starting", "unlinked", "connecting", "connected", "disconnected", "logged out", "failed".
  [[nodiscard]] std::string_view name() const noexcept;
  friend bool operator==(const LinkState&, const LinkState&) = default;
};

}  // namespace velmora::backend
