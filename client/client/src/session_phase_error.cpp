#include "orvalis/client/session_phase_error.h"

namespace orvalis::client {

std::string_view message(SessionPhaseError e) noexcept {
  switch (e) {
    case SessionPhaseError::ShutDown:
      return "session is shut down";
    case SessionPhaseError::Paused:
      return "session is paused";
    case SessionPhaseError::DriverPresent:
      return "session already has a driver";
    case SessionPhaseError::ConnectInProgress:
      return "connection attempt already in progress";
    case SessionPhaseError::TransportEstablished:
      return "transport is already established";
    case SessionPhaseError::CancelledReaderNeedsCleanup:
      return "cancelled reader requires connection cleanup";
    case SessionPhaseError::CleanupInProgress:
      return "connection cleanup is already in progress";
    case SessionPhaseError::RetiredCompletion:
      return "completion belongs to a retired operation";
    case SessionPhaseError::InvalidTransition:
      return "transition is invalid in the current phase";
    case SessionPhaseError::GenerationExhausted:
      return "session generation is exhausted";
    case SessionPhaseError::BackoffOutOfRange:
      return "backoff sample is outside its requested range";
  }
  return "unknown session phase error";
}

}  // namespace orvalis::client
