// The server's two linking IQs: pair-device (acknowledged; its refs start the QR codes) and pair-success
// (the phone's signed identity checked and countersigned, answered with pair-device-sign, then the account
// stored, its own LID pairing recorded and the application told). The account is stored only once the
// countersigned identity has reached the server: a failed answer leaves the device unpaired and reports
// the pairing error, and once it has gone out the link is completed even if the connection closes. The
// client's fields are reached through the host.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "orvalis/core/pairing_events.h"
#include "zadazi/base/dyn_error.h"
#include "zadazi/binary/jid.h"
#include "zadazi/binary/node.h"
#include "zadazi/libsignal/curve/keys.h"
#include "zadazi/runtime/runtime.h"
#include "zadazi/runtime/semaphore.h"

namespace orvalis::devices {

using client::PairErrorEvent;
using client::PairSuccessEvent;
using PairingOutcome = std::variant<PairSuccessEvent, PairErrorEvent>;

// What the device record holds of the keys linking needs.
struct PairingKeys {
  zadazi::libsignal::curve::KeyPair identity;
  std::array<std::uint8_t, 32> adv_secret{};
};

// The account as pairing stores it, in one step under the device write lock.
struct PairedAccount {
  zadazi::binary::Jid pn;
  std::optional<zadazi::binary::Jid> lid;
  std::vector<std::uint8_t> account;     // the countersigned identity, encoded (it decodes: checked before)
  std::optional<std::string> push_name;  // only a non-empty business name
  bool client_props_flag = false;        // boolean field 1 of client-props
};

// The stored lid_migrated flag once `paired` is linked over a record whose account was `current_pn`: the
// client-props flag for a new account or when it is set; a re-link of the same user with it unset keeps
// the flag as it was.
[[nodiscard]] bool next_lid_migrated(const std::optional<zadazi::binary::Jid>& current_pn, bool current_flag,
                                     const PairedAccount& paired) noexcept;

// Arms the app-state bootstrap gate (generation in bits 63..1, armed in bit 0) for the connection after
// `connection_generation`: the generation becomes max(stored, connection_generation) + 1, saturating at the
// largest 63-bit value. Returns the word stored.
std::uint64_t arm_app_state_bootstrap_gate(std::atomic<std::uint64_t>& gate,
                                           std::uint64_t connection_generation) noexcept;

class PairSuccessHost {
 public:
  virtual ~PairSuccessHost() = default;
  // The connection the IQ came on closed, or the client shuts down.
  [[nodiscard]] virtual bool stopped() const = 0;
  virtual void note_server_time(const zadazi::binary::Node& iq) = 0;
  // The pair-code state's lock, held from the identity check until the account is stored, so that a
  // written-off pair code cannot change the ADV secret in between.
  virtual zadazi::runtime::Task<zadazi::runtime::MutexGuard> lock_pair_code_state() = 0;
  [[nodiscard]] virtual PairingKeys pairing_keys() = 0;
  virtual zadazi::runtime::Task<std::expected<void, zadazi::base::DynError>> send_node(zadazi::binary::Node node) = 0;
  // Replaces the QR codes' task with one for these refs.
  virtual zadazi::runtime::Task<void> start_qr_codes(std::vector<std::string> refs) = 0;
  // In one step under the device write lock: stores the account (lid_migrated by next_lid_migrated over
  // the live record), prekeys_uploaded cleared, and finishes the pairing-code flow; then stops the QR codes.
  virtual zadazi::runtime::Task<void> commit_pairing(PairedAccount account) = 0;
  virtual zadazi::runtime::Task<std::expected<void, zadazi::base::DynError>> add_own_lid_mapping(
      std::string lid_user, std::string pn_user) = 0;
  // The unified-session task, the app-state bootstrap gate and the expected disconnect.
  virtual void after_pairing() = 0;
  virtual void publish(PairingOutcome outcome) = 0;
};

// False when the IQ is no linking IQ from the server (the IQ handler goes on with it).
zadazi::runtime::Task<bool> handle_pair_success(PairSuccessHost& host, const zadazi::binary::Node& iq);

}  // namespace orvalis::devices
