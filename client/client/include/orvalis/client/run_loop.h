// What Client::run, Client::disconnect and the connection teardown report.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "orvalis/core/connect_failure.h"
#include "orvalis/core/disconnect_reason.h"
#include "orvalis/core/lifecycle_errors.h"
#include "orvalis/core/session_phase_error.h"
#include "orvalis/core/termination_reason.h"
#include "orvalis/store/store_error.h"

namespace orvalis::client {

using StepOutcome = ShutdownStepOutcome;

struct RunExit {
  enum class Kind : std::uint8_t { Finished, ConnectFailed, ShutDown, AlreadyRunning, DriverClaimFailed };
  Kind kind = Kind::Finished;
  std::optional<LifecycleError> connect_error;   // ConnectFailed
  std::optional<SessionPhaseError> claim_error;  // DriverClaimFailed
  std::optional<TerminationReason> last_disconnect_code;
};

// How one connection's message loop ended without failing (a failure is a MessageLoopError). NotClaimed: a
// reader that could not claim the client read nothing.
struct LoopExit {
  enum class Kind : std::uint8_t { ExpectedDisconnect, ServerClosed, NotClaimed };
  Kind kind = Kind::ExpectedDisconnect;
  std::optional<DisconnectReason> reason;        // ServerClosed
  std::optional<SessionPhaseError> claim_error;  // NotClaimed
};

struct CleanupTarget {
  bool current = true;              // whatever connection the record names, only when cleanup is required
  std::uint64_t connection_id = 0;  // otherwise this one

  [[nodiscard]] static CleanupTarget connection(std::uint64_t id) { return {false, id}; }
};

// The last flush of the buffered message secrets.
struct SecretFlushReport {
  std::uint64_t failed_batches = 0;
  std::optional<store::StoreError> first_error;
};

struct ShutdownReport {
  StepOutcome inbound = StepOutcome::Completed;
  StepOutcome outbound = StepOutcome::Completed;
  std::optional<store::StoreError> device;  // the device flush's failure, when it failed
  StepOutcome signal_settle = StepOutcome::Completed;
  SecretFlushReport message_secrets;
};

}  // namespace orvalis::client
