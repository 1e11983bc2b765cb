// BotBuildError, the failure of building the high-level client facade (preparing the device store, then
// building the client), and SignalMaintenanceError, the failure of the work that keeps the Signal state and
// the store in step: the cache flush and inbound drain, signed pre-key maintenance, session and LID-mapping
// upkeep.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "orvalis/core/client_build_error.h"
#include "orvalis/core/client_error.h"
#include "orvalis/store/store_error.h"
#include "zadazi/base/dyn_error.h"
#include "zadazi/libsignal/protocol/error.h"

namespace orvalis::client {

// Written out only through its message: no source, no debug form.
class BotBuildError {
 public:
  enum class Kind : std::uint8_t { Store, Client };

  BotBuildError(store::StoreError e);  // NOLINT: the error model's conversion
  BotBuildError(ClientBuildError e);   // NOLINT: the error model's conversion

  Kind kind() const noexcept { return kind_; }
  // "failed to initialize the device store: {}", or the build error's message alone.
  std::string message() const;

 private:
  Kind kind_;
  std::variant<store::StoreError, ClientBuildError> payload_;
};

// The backend start writes the message into its own failure text (velmora::backend::client_start_failed).

class SignalMaintenanceError {
 public:
  enum class Kind : std::uint8_t { CorruptKey, Storage, Iq, Signal, DrainCommitFailed, DrainShuttingDown };

  static SignalMaintenanceError corrupt_key(std::string text);
  // A store failure made dynamic, e.g. a StoreError under a context.
  static SignalMaintenanceError storage(zadazi::base::DynError e);
  SignalMaintenanceError(IqError e);                                           // NOLINT: the error model's conversion
  SignalMaintenanceError(zadazi::libsignal::protocol::SignalProtocolError e);  // NOLINT: the error model's conversion
  static SignalMaintenanceError drain_commit_failed();
  static SignalMaintenanceError drain_shutting_down();

  Kind kind() const noexcept { return kind_; }
  // "corrupt signed pre-key material: {}", "signal storage failure: {}", "IQ request failed: {}", the Signal
  // error's message, and the two drain texts.
  std::string message() const;
  std::string debug_string() const;
  zadazi::base::ErrorRef source() const noexcept;

 private:
  template <class P>
  SignalMaintenanceError(Kind kind, P&& payload) : kind_(kind), payload_(std::forward<P>(payload)) {}
  Kind kind_;
  std::variant<std::monostate, std::string, zadazi::base::DynError, IqError,
               zadazi::libsignal::protocol::SignalProtocolError>
      payload_;
};

}  // namespace orvalis::client
