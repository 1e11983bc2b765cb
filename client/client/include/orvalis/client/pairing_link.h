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

#include "orvalis/core/client_error.h"
#include "zadazi/base/dyn_error.h"

namespace orvalis::client {

class Client;

inline constexpr std::chrono::seconds kPairCodeLifetime{180};
inline constexpr std::uint32_t kMaxPrimaryHelloAttempts = 3;

struct PairCodeOptions {
  bool show_push_notification = true;
  std::optional<std::string> custom_code;   // eight characters of the code alphabet, either case
  std::optional<std::uint8_t> platform_id;  // none: the device properties' platform type
  // None or blank: the device properties' operating system, "Linux" unless it names one.
  std::optional<std::string> platform_display;
};

// Stage 1: announces the device with companion_hello and, once the service gave a reference, publishes the
// PairCode event (the code and what is left of its 180 s) and returns the code. Failures carry a PairError,
// or an internal error when the code could not be wrapped; every failure but an outstanding code and a
// cancelled attempt is published as PairCodeFailed, unless another attempt is alive.
[[nodiscard]] zadazi::runtime::Task<std::expected<std::string, zadazi::base::DynError>> pair_with_code(
    Client& client, std::string phone_number, PairCodeOptions options = {});

// Installs the linking bodies in the client's handler hooks: the server's pair-device and pair-success
// IQs, and the link_code_companion_reg notifications (primary_hello, refresh_code). Client::create calls it.
void install_pairing(Client& client);

// What a test or the application may read of the pair-code session.
struct PairCodeState {
  enum class Kind : std::uint8_t { None, Requested, Waiting, Finished };
  Kind kind = Kind::None;
  std::uint32_t attempts = 0;
};
[[nodiscard]] PairCodeState pair_code_state(Client& client);

}  // namespace orvalis::client
