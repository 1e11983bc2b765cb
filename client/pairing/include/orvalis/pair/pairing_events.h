// What linking tells the application: the QR codes to show and their end, and the pairing code's failure.
// The client's event bus carries these as its own pairing events.
#pragma once

#include <zadazi/runtime/runtime.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace orvalis::pair {

struct QrCodeEvent {
  std::string code;
  std::optional<zadazi::runtime::Duration> timeout;  // absent once the reference's time has passed
  friend bool operator==(const QrCodeEvent&, const QrCodeEvent&) = default;
};

struct QrCodesExpiredEvent {
  bool disconnecting = false;  // true when no pairing code is outstanding
  friend bool operator==(const QrCodesExpiredEvent&, const QrCodesExpiredEvent&) = default;
};

struct PairCodeFailedEvent {
  std::string text;
  std::optional<std::uint16_t> code;       // of a server error reply
  std::optional<std::string> error_class;  // its class, e.g. "rate-overlimit"
  friend bool operator==(const PairCodeFailedEvent&, const PairCodeFailedEvent&) = default;
};

using PairingEvent = std::variant<QrCodeEvent, QrCodesExpiredEvent, PairCodeFailedEvent>;

}  // namespace orvalis::pair
