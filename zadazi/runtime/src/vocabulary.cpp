#include <zadazi/runtime/error.h>
#include <zadazi/runtime/session_phase_error.h>
#include <zadazi/runtime/usync_protocol.h>

namespace zadazi::runtime {

std::string_view message(RuntimeError e) noexcept {
  switch (e) {
    case RuntimeError::Elapsed:
      return "deadline has elapsed";
    case RuntimeError::Cancelled:
      return "operation was cancelled";
    case RuntimeError::SenderDropped:
      return "sender dropped without sending";
    case RuntimeError::ChannelClosed:
      return "channel is closed";
    case RuntimeError::ChannelFull:
      return "channel is full";
    case RuntimeError::BlockingFailed:
      return "blocking task failed to complete (closure panic or runtime shutdown)";
    case RuntimeError::ThreadSpawnFailed:
      return "failed to spawn thread";
  }
  return "unknown runtime error";
}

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

std::string_view wire_name(UsyncProtocol p) noexcept {
  switch (p) {
    case UsyncProtocol::Feature:
      return "feature";
    case UsyncProtocol::Devices:
      return "devices";
    case UsyncProtocol::Contact:
      return "contact";
    case UsyncProtocol::Picture:
      return "picture";
    case UsyncProtocol::Status:
      return "status";
    case UsyncProtocol::Business:
      return "business";
    case UsyncProtocol::DisappearingMode:
      return "disappearing_mode";
    case UsyncProtocol::Lid:
      return "lid";
    case UsyncProtocol::Bot:
      return "bot";
    case UsyncProtocol::Username:
      return "username";
    case UsyncProtocol::TextStatus:
      return "text_status";
  }
  return "unknown";
}

}  // namespace zadazi::runtime
