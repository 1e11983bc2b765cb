// The error kinds of the client's connection-lifecycle state machine, with their display texts.
#pragma once

#include <cstdint>
#include <ostream>
#include <string_view>

namespace orvalis::client {

enum class SessionPhaseError : std::uint8_t {
  Shutdown,
  Paused,
  AlreadyDriving,
  AlreadyConnecting,
  AlreadyConnected,
  CleanupRequired,
  AlreadyCleaning,
  StaleCompletion,
  InvalidTransition,
  GenerationExhausted,
  InvalidBackoffSample,
};

[[nodiscard]] std::string_view message(SessionPhaseError e) noexcept;
// The value's name: "Shutdown", "AlreadyDriving", ...
[[nodiscard]] std::string_view debug_string(SessionPhaseError e) noexcept;

inline std::ostream& operator<<(std::ostream& os, SessionPhaseError e) { return os << message(e); }

}  // namespace orvalis::client
