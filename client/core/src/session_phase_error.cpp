#include "orvalis/core/session_phase_error.h"

namespace orvalis::client {

std::string_view message(SessionPhaseError e) noexcept {
  switch (e) {
    case SessionPhaseError::Shutdown:
      return "session is shut down";
    case SessionPhaseError::Paused:
      return "session is paused";
    case SessionPhaseError::AlreadyDriving:
      return "session already has a driver";
    case SessionPhaseError::AlreadyConnecting:
      return "connection attempt already in progress";
    case SessionPhaseError::AlreadyConnected:
      return "transport is already established";
    case SessionPhaseError::CleanupRequired:
      return "cancelled reader requires connection cleanup";
    case SessionPhaseError::AlreadyCleaning:
      return "connection cleanup is already in progress";
    case SessionPhaseError::StaleCompletion:
      return "completion belongs to a retired operation";
    case SessionPhaseError::InvalidTransition:
      return "transition is invalid in the current phase";
    case SessionPhaseError::GenerationExhausted:
      return "session generation is exhausted";
    case SessionPhaseError::InvalidBackoffSample:
      return "backoff sample is outside its requested range";
  }
  return "unknown session phase error";
}

std::string_view debug_string(SessionPhaseError e) noexcept {
  static constexpr std::string_view kNames[] = {"Shutdown",
                                                "Paused",
                                                "AlreadyDriving",
                                                "AlreadyConnecting",
                                                "AlreadyConnected",
                                                "CleanupRequired",
                                                "AlreadyCleaning",
                                                "StaleCompletion",
                                                "InvalidTransition",
                                                "GenerationExhausted",
                                                "InvalidBackoffSample"};
  return kNames[static_cast<int>(e)];
}

}  // namespace orvalis::client
