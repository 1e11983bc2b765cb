// How the core's send code (the encryption fan-out, the sender-key distribution, the retry resend) reaches
// the protocol client without knowing it: ClientContext, whose eleven operations keep their slot order, and
// SendStores, the account's Signal stores with the per-name sender-key locks. The client implements both;
// tests implement them over in-memory stores.
#pragma once

#include <zadazi/runtime/runtime.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "zadazi/base/dyn_error.h"
#include "zadazi/binary/jid.h"
#include "zadazi/keys/key_pair.h"
#include "zadazi/libsignal/protocol/stores.h"
#include "zadazi/prekeys/prekey_fetch.h"

namespace zadazi::group_routing {
struct GroupRoutingInfo;
}

namespace zadazi::send {

// Whether a stanza with pre-key messages carries the account's <device-identity>: 0 never; 1, 2 and 3 when
// the identity is present; 4 is no role the send accepts.
enum class SendingIdentityRole : std::uint8_t { None = 0, One = 1, Companion = 2, Three = 3, Unknown = 4 };

// The kinds of the client's send counters (ClientContext::record_send_stat).
enum class SendCounterKind : std::uint16_t {
  MissingBundle = 0,
  BundleProcessFailed = 1,
  SessionCheckFailed = 2,
  PrekeyDeviceError = 3,
  PrekeyFetchRejected = 4,
  PrekeyFetchFailed = 5,
  UnexpectedEncryptFailure = 6,
};

// The service's IQ error answering a pre-key fetch as a whole (code 406: the devices are not to be used now).
struct PrekeyFetchError {
  std::uint16_t code = 0;
  std::string text;
  // "prekey fetch failed with code {}: {}"
  [[nodiscard]] std::string message() const;
};

using PreKeyBundleMap = std::unordered_map<binary::Jid, keys::PreKeyBundle, binary::JidHash, binary::JidEqual>;
using HeldLock = std::shared_ptr<void>;

class ClientContext {
 public:
  virtual ~ClientContext() = default;

  // 1: SendingIdentityRole::Companion without a configured mobile session, Unknown with one.
  [[nodiscard]] virtual SendingIdentityRole sending_identity_role() = 0;
  // 2: the device addresses of these users (each taken without its device part).
  virtual runtime::Task<std::expected<std::vector<binary::Jid>, base::DynError>> get_user_devices(
      std::vector<binary::Jid> users) = 0;
  // 3: the bundles alone.
  virtual runtime::Task<std::expected<PreKeyBundleMap, base::DynError>> fetch_prekeys(
      std::vector<binary::Jid> devices) = 0;
  // 4: the bundles and the devices the service named with an error code; a whole-request IQ error is a
  //    PrekeyFetchError inside the DynError.
  virtual runtime::Task<std::expected<prekeys::PreKeyFetchResponse, base::DynError>> fetch_prekeys_detailed(
      std::vector<binary::Jid> devices) = 0;
  // 5: nothing when the fetched bundle may be used.
  virtual runtime::Task<std::expected<void, base::DynError>> check_prekey_bundle_authenticity(
      binary::Jid device, const keys::PreKeyBundle& bundle) = 0;
  // 6: the group's routing record, from the client's group cache or a query.
  virtual runtime::Task<std::expected<std::shared_ptr<const group_routing::GroupRoutingInfo>, base::DynError>>
  group_info(binary::Jid group) = 0;
  // 7: the LID user mapped to a phone-number user, if known.
  virtual runtime::Task<std::optional<std::string>> lookup_lid_for_pn(std::string pn_user) = 0;
  // 8, 9: start the client's identity-change handling for the device in the background.
  virtual void spawn_identity_change(const binary::Jid& device) = 0;
  virtual void spawn_identity_change_with_details(const binary::Jid& device,
                                                  const libsignal::protocol::IdentityChange& change) = 0;
  // 10: adds `amount` to the counter of `kind` (0 does nothing).
  virtual void record_send_stat(std::uint16_t kind, std::uint16_t detail, std::uint64_t amount) = 0;
  // 11: the session locks of the devices (LID forms, primaries included); none for an empty list.
  virtual runtime::Task<HeldLock> lock_device_sessions(std::vector<binary::Jid> devices) = 0;

  void record_counter(SendCounterKind kind, std::uint16_t detail, std::uint64_t amount) {
    record_send_stat(static_cast<std::uint16_t>(kind), detail, amount);
  }
};

// The account's Signal stores as the send code uses them. A spawned task works on its own handle
// (clone_box), so the implementation must allow handles on several threads at once.
class SendStores {
 public:
  virtual ~SendStores() = default;
  [[nodiscard]] virtual libsignal::protocol::SessionStore& sessions() = 0;
  [[nodiscard]] virtual libsignal::protocol::IdentityKeyStore& identities() = 0;
  [[nodiscard]] virtual libsignal::protocol::SenderKeyStore& sender_keys() = 0;
  // The per-name lock of a sender key, and the lock of the name followed by "::setup".
  virtual runtime::Task<HeldLock> lock_sender_key(std::string name) = 0;
  virtual runtime::Task<HeldLock> lock_sender_key_setup(std::string name) = 0;
  [[nodiscard]] virtual std::unique_ptr<SendStores> clone_box() = 0;
  // The crypto back-end of the pairwise ciphers; none: the engine's own primitives.
  [[nodiscard]] virtual const libsignal::protocol::CryptoProvider* crypto_provider() { return nullptr; }
};

}  // namespace zadazi::send
