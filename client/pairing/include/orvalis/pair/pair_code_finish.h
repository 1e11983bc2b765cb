// The pairing code's second stage: once the phone has confirmed the code (primary_hello), unwrap its
// ephemeral key under the code, build the key bundle, store the ADV secret it yields and answer with
// companion_finish; pair-success then completes the link. A failed finish writes the code off; one that
// goes unanswered is left to the pair-success timer. The pair-code session itself belongs to the
// client's stage-1 entry and is reached through the host.
#pragma once

#include <orvalis/core/client_error.h>
#include <orvalis/persistence/device_command.h>
#include <orvalis/persistence/device_record.h>
#include <zadazi/binary/node.h>
#include <zadazi/libsignal/curve/keys.h>
#include <zadazi/pairing/pair_code_stanzas.h>
#include <zadazi/runtime/runtime.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orvalis/pair/pairing_events.h"

namespace orvalis::pair {

using zadazi::runtime::Duration;
using zadazi::runtime::Task;

inline constexpr Duration kCompanionFinishTimeout = std::chrono::seconds(30);

// A copy of the waiting session taken when the phone's hello arrived.
struct WaitingCode {
  std::vector<std::uint8_t> pairing_ref;
  std::string phone_digits;
  std::string code;
  zadazi::libsignal::curve::KeyPair ephemeral;  // its public key went into companion_hello
  std::uint32_t attempts = 0;                   // primary_hello attempts, this one included
};

class PairCodeFinishHost {
 public:
  virtual ~PairCodeFinishHost() = default;
  [[nodiscard]] virtual zadazi::runtime::Runtime& runtime() = 0;
  // Under the session lock: the code, when the session still waits for this reference.
  [[nodiscard]] virtual std::optional<std::string> waiting_code(std::span<const std::uint8_t> pairing_ref) = 0;
  [[nodiscard]] virtual bool shutting_down() const = 0;
  [[nodiscard]] virtual std::shared_ptr<const persistence::DeviceRecord> device_snapshot() const = 0;
  // Waits until the command has been applied.
  virtual Task<void> apply_device_command(persistence::DeviceCommand command) = 0;
  [[nodiscard]] virtual std::string generate_request_id() = 0;
  virtual Task<std::expected<zadazi::binary::Node, client::IqError>> send_iq(zadazi::binary::Node iq,
                                                                             Duration timeout) = 0;
  // Under the session lock: clears the session (and replaces the ADV secret with fresh bytes) when it still
  // waits for this reference at this attempt count; whether it did.
  virtual Task<bool> write_off_pair_code(std::span<const std::uint8_t> pairing_ref, std::uint32_t attempts) = 0;
  virtual void publish(PairingEvent event) = 0;
  // A companion_finish went out (answered or not): pair-success must now follow in time.
  virtual void watch_for_pair_success(std::vector<std::uint8_t> /*pairing_ref*/, std::uint32_t /*attempts*/) {}
};

// Stage 2; reports through the log (target "Client/PairCode"), the device record and the host's events.
Task<void> finish_pair_code(std::shared_ptr<PairCodeFinishHost> host, zadazi::pairing::PrimaryHello hello,
                            WaitingCode waiting);

// The failure event of a companion_finish that failed otherwise than by timing out.
[[nodiscard]] PairCodeFailedEvent pair_code_failed_event(const client::IqError& error);

}  // namespace orvalis::pair
