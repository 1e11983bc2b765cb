#include "orvalis/errors/maintenance_errors.h"

#include "orvalis/persistence/signal_flusher.h"

namespace orvalis::client {

namespace base = zadazi::base;
using zadazi::libsignal::protocol::SignalProtocolError;

BotBuildError::BotBuildError(store::StoreError e) : kind_(Kind::Store), payload_(std::move(e)) {}
BotBuildError::BotBuildError(ClientBuildError e) : kind_(Kind::Client), payload_(std::move(e)) {}

std::string BotBuildError::message() const {
  if (const auto* store = std::get_if<store::StoreError>(&payload_)) {
    return "failed to initialize the device store: " + store->message();
  }
  return std::get<ClientBuildError>(payload_).message();
}

SignalMaintenanceError SignalMaintenanceError::corrupt_key(std::string text) {
  return SignalMaintenanceError(Kind::CorruptKey, std::move(text));
}
SignalMaintenanceError SignalMaintenanceError::storage(base::DynError e) {
  return SignalMaintenanceError(Kind::Storage, std::move(e));
}
SignalMaintenanceError::SignalMaintenanceError(IqError e) : SignalMaintenanceError(Kind::Iq, std::move(e)) {}
SignalMaintenanceError::SignalMaintenanceError(SignalProtocolError e)
    : SignalMaintenanceError(Kind::Signal, std::move(e)) {}
SignalMaintenanceError SignalMaintenanceError::drain_commit_failed() {
  return SignalMaintenanceError(Kind::DrainCommitFailed, std::monostate{});
}
SignalMaintenanceError SignalMaintenanceError::drain_shutting_down() {
  return SignalMaintenanceError(Kind::DrainShuttingDown, std::monostate{});
}

std::string SignalMaintenanceError::message() const {
  switch (kind_) {
    case Kind::CorruptKey:
      return "corrupt signed pre-key material: " + std::get<std::string>(payload_);
    case Kind::Storage:
      return "signal storage failure: " + std::get<base::DynError>(payload_).message();
    case Kind::Iq:
      return iq_request_failed_text(std::get<IqError>(payload_));
    case Kind::Signal:
      return std::get<SignalProtocolError>(payload_).message();
    case Kind::DrainCommitFailed:
      return std::string(persistence::drain_commit_failed_text());
    case Kind::DrainShuttingDown:
      return std::string(persistence::drain_shutting_down_text());
  }
  return {};
}

std::string SignalMaintenanceError::debug_string() const {
  std::string out;
  switch (kind_) {
    case Kind::CorruptKey:
      base::append_debug_tuple(out, "CorruptKey", base::quoted(std::get<std::string>(payload_)));
      break;
    case Kind::Storage:
      base::append_debug_tuple(out, "Storage", base::redacted_error_text(std::get<base::DynError>(payload_)));
      break;
    case Kind::Iq:
      base::append_debug_tuple(out, "Iq", std::get<IqError>(payload_).debug_string());
      break;
    case Kind::Signal:
      base::append_debug_tuple(out, "Signal", std::get<SignalProtocolError>(payload_).debug_string());
      break;
    case Kind::DrainCommitFailed:
      return "DrainCommitFailed";
    case Kind::DrainShuttingDown:
      return "DrainShuttingDown";
  }
  return out;
}

base::ErrorRef SignalMaintenanceError::source() const noexcept {
  switch (kind_) {
    case Kind::Storage:
      return std::get<base::DynError>(payload_).view();
    case Kind::Iq:
      return base::ErrorRef::of(std::get<IqError>(payload_));
    case Kind::Signal:
      return base::ErrorRef::of(std::get<SignalProtocolError>(payload_));
    case Kind::CorruptKey:
    case Kind::DrainCommitFailed:
    case Kind::DrainShuttingDown:
      break;
  }
  return {};
}

}  // namespace orvalis::client
