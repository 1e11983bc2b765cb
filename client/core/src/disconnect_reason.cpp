#include "orvalis/core/disconnect_reason.h"

#include <fmt/format.h>

namespace orvalis::client {

std::string DisconnectReason::message() const {
  switch (kind) {
    case Kind::ServerClose:
      if (!code)
        return reason.empty() ? "server close frame (no code)" : fmt::format("server close frame ({})", reason);
      return reason.empty() ? fmt::format("server close frame (code {})", *code)
                            : fmt::format("server close frame (code {}: {})", *code, reason);
    case Kind::StreamEnded:
      return "stream ended (EOF)";
    case Kind::ReadError:
      return fmt::format("read error: {}", reason);
    case Kind::PrimaryAppStateInitializationFailed:
      return "primary app-state initialization failed";
    case Kind::Unknown:
      return "unknown";
  }
  return "unknown";
}

std::string DisconnectReason::debug_string() const {
  switch (kind) {
    case Kind::ServerClose:
      return fmt::format("ServerClose {{ code: {}, reason: {:?} }}", code ? fmt::format("Some({})", *code) : "None",
                         reason);
    case Kind::StreamEnded:
      return "StreamEnded";
    case Kind::ReadError:
      return fmt::format("ReadError({:?})", reason);
    case Kind::PrimaryAppStateInitializationFailed:
      return "PrimaryAppStateInitializationFailed";
    case Kind::Unknown:
      return "Unknown";
  }
  return "Unknown";
}

}  // namespace orvalis::client
