#include "orvalis/core/client_build_error.h"

#include <fmt/format.h>

namespace orvalis::client {

std::string ClientBuildError::message() const {
  switch (kind_) {
    case Kind::InvalidMobileSession:
      return fmt::format("invalid mobile session configuration: {}", text_);
    case Kind::MissingRuntime:
      return "missing async runtime";
    case Kind::InstanceClockUnsupported:
      return "an instance clock requires the instance-clock SDK feature";
    case Kind::InstanceClockMismatch:
      return "runtime and storage must share the same instance clock";
    case Kind::InvalidInstanceClock:
      return "invalid instance clock";
    case Kind::MissingPersistenceManager:
      return "missing persistence manager";
    case Kind::MissingTransportFactory:
      return "missing transport factory";
    case Kind::MissingHttpClient:
      return "missing HTTP client";
    case Kind::ZeroSaverInterval:
      return "background saver interval must be greater than zero";
    case Kind::JournalUnsupported:
      return fmt::format(
          "the configured backend does not support the pending-inbound journal required by durability hooks: {}",
          text_);
    case Kind::VoipBackendAlreadyInstalled:
      break;
  }
  return "a VoIP media backend is already installed on this client";
}

}  // namespace orvalis::client
