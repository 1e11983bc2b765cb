// Linking a fresh device to the user's phone, wired to this client: the server's pair-device and
// pair-success IQs (QR codes, the phone's signed identity), the phone-number pairing code (its request and
// the link_code_companion_reg notices that follow it), and the pair-code session that ties them together.
// One pair-code session per client; its lock is held only for checks and copies.
#pragma once

#include <zadazi/pairing/pair_code.h>
#include <zadazi/runtime/runtime.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "orvalis/client/client_error.h"

namespace orvalis::client {

class Client;

inline constexpr std::chrono::seconds kPairCodeLifetime{180};
inline constexpr std::uint32_t kMaxPrimaryHelloAttempts = 3;

struct PairCodeRequest {
  std::string phone_number;                // any punctuation; the digits are taken
  std::optional<std::string> custom_code;  // eight characters of the code alphabet
  bool show_push_notification = true;
  std::string platform_display = "Linux";  // coerced to "Linux" unless it names an operating system
};

struct PairCodeIssued {
  std::string code;
  std::chrono::nanoseconds valid_for{0};
};

using PairCodeRequestError = std::variant<zadazi::pairing::PairCodeError, IqError>;
[[nodiscard]] std::string message_of(const PairCodeRequestError& error);

// Stage 1: announces the device with companion_hello and, once the service gave a reference, publishes
// the PairCode event and waits for the phone (a primary_hello notification) for 180 s.
[[nodiscard]] zadazi::runtime::Task<std::expected<PairCodeIssued, PairCodeRequestError>> pair_with_code(
    Client& client, PairCodeRequest request);

// Installs the linking bodies in the client's handler hooks: the server's pair-device and pair-success
// IQs, and the link_code_companion_reg notifications (primary_hello, refresh_code). Client::create calls it.
void install_pairing(Client& client);

// What a test or the application may read of the pair-code session.
struct PairCodeState {
  enum class Kind : std::uint8_t { None, Requested, Waiting };
  Kind kind = Kind::None;
  std::uint32_t attempts = 0;
};
[[nodiscard]] PairCodeState pair_code_state(Client& client);

}  // namespace orvalis::client
