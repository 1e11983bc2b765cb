// What the device registry's work asks of the Signal side and of the client that owns it: the identities the
// Signal store holds, Signal maintenance and its scopes, the retirement of devices' sessions, hosted
// identities, the reactions to a replaced identity, and the tasks that outlive a request. The client
// implements it; the device sync, the device notifications and the registry migration are given it by
// reference when they are made, and it outlives them.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvalis/core/client_event.h"
#include "orvalis/devices/adv_lock.h"
#include "orvalis/devices/adv_verification.h"
#include "orvalis/devices/hosted_identity.h"
#include "orvalis/devices/hosted_recovery.h"
#include "zadazi/base/dyn_error.h"
#include "zadazi/binary/jid.h"
#include "zadazi/store/change_journal.h"

namespace orvalis::devices {

// Held while Signal maintenance is entered; inbound processing resumes when the last copy goes.
using SignalMaintenanceScope = std::shared_ptr<void>;

// A scope holds inbound processing only while both the connection and the processing permits it was entered
// under are still the client's.
struct ScopeGeneration {
  std::uint64_t connection = 0;
  std::uint64_t permits = 0;
  friend bool operator==(const ScopeGeneration&, const ScopeGeneration&) = default;
};

// The hosted identities a verified answer replaces: the users whose stored identity differs from the one
// their list now verifies under (their cached lists are evicted first), a re-read of those identities, and
// their application (under the device ownership lock, changes reported to the sink). The scope is the one the
// run holds at that moment: the eviction enters maintenance again. Both steps are per-plan inputs of one run.
struct HostedIdentityPlan {
  std::vector<zadazi::binary::Jid> replaced_users;
  // Whether every identity the plan read is still stored as it was.
  std::function<Task<std::expected<bool, zadazi::base::DynError>>(const SignalMaintenanceScope& scope)> still_current;
  // Empty: nothing hosted to apply.
  std::function<Task<std::expected<void, zadazi::base::DynError>>(IdentityChangeSink& sink,
                                                                  const SignalMaintenanceScope& scope)>
      apply;
};

// The event the application gets for a contact's identity change.
using DeviceIdentityChangeEvent = client::DeviceIdentityChangeEvent;

// The account's own users: phone number, LID.
using OwnAddresses = std::pair<std::optional<zadazi::binary::Jid>, std::optional<zadazi::binary::Jid>>;

class SignalSide {
 public:
  SignalSide() = default;
  SignalSide(const SignalSide&) = delete;
  SignalSide& operator=(const SignalSide&) = delete;
  virtual ~SignalSide() = default;

  // Identities.
  // The primary identity the Signal store holds for the user's device-0 address; none: none is held.
  virtual Task<std::expected<std::optional<IdentityKey>, zadazi::base::DynError>> primary_identity(
      const zadazi::binary::Jid& user) = 0;
  // Whether the server can be asked for a user's current primary identity; false: no ADV recovery is made.
  [[nodiscard]] virtual bool fetches_primary_identities() = 0;
  // ADV recovery: the user's primary identity as the server has it now (asked with its device-0 address).
  virtual Task<std::expected<IdentityKey, zadazi::base::DynError>> fetch_primary_identity(
      const zadazi::binary::Jid& user) = 0;
  // A user's missing primary identity learned from the server and recorded; none: none is learned.
  virtual Task<std::expected<std::optional<IdentityKey>, zadazi::base::DynError>> bootstrap_primary_identity(
      const zadazi::binary::Jid& user) = 0;
  // The Signal cache's identity journal (retired identities, the write watermark); null: none is kept.
  [[nodiscard]] virtual std::shared_ptr<zadazi::store::ChangeJournal> identity_journal() = 0;
  [[nodiscard]] virtual OwnAddresses own_addresses() = 0;
  // The client's wall clock in seconds (a test seam).
  [[nodiscard]] virtual std::int64_t now_seconds() = 0;

  // Signal maintenance: every message-processing permit held, pending inbound rows committed.
  // Whether this thread runs an inbound durability hook (maintenance cannot be entered there).
  [[nodiscard]] virtual bool inside_inbound_hook() = 0;
  virtual Task<std::expected<SignalMaintenanceScope, zadazi::base::DynError>> enter_signal_maintenance() = 0;
  // The generations a scope was entered in, and the current ones.
  [[nodiscard]] virtual ScopeGeneration scope_generation(const SignalMaintenanceScope& scope) = 0;
  [[nodiscard]] virtual ScopeGeneration current_generation() = 0;
  // The Signal session locks of the sorted keys, which the ADV lock takes first.
  virtual Task<SessionLockHandle> lock_sessions(std::vector<zadazi::binary::Jid> sorted_keys) = 0;

  // Devices that leave.
  // The sessions and identities of these devices of the user, in every address form, retired in the cache; a
  // commit or flush takes them to the store.
  virtual Task<void> retire_device_sessions(const RegistryKeys& user, std::vector<std::uint16_t> devices) = 0;
  // The Signal cache a maintenance scope writes through: committed after a retirement, and the clearing of a
  // reset account's companions. None: there is no Signal cache, retirements go through
  // `retire_device_sessions` alone and nothing is committed.
  virtual std::optional<HostedSignal> scope_signal(const SignalMaintenanceScope& scope) = 0;
  // Drops what the in-memory sender-key device cache holds for one device of a user key.
  virtual Task<void> forget_sender_key_device(std::string user, std::uint16_t device) = 0;
  // The identity-change reaction's flush, which logs a failure under `reason`.
  virtual Task<void> flush_signal_cache_logged(std::string reason) = 0;
  // A learned pairing's Signal sessions moved from the phone number to the LID, without the registry's locks.
  virtual Task<void> migrate_signal_sessions(std::string pn, std::string lid) = 0;

  // Hosted identities.
  // False: this side keeps no hosted identity: an answer replaces none and there is no ADV recovery.
  [[nodiscard]] virtual bool keeps_hosted_identities() = 0;
  // Where a hosted user's devices are rebuilt from.
  [[nodiscard]] virtual SignalAddressSources hosted_sources() = 0;
  // The plan over the hosted records an answer's publication settled.
  virtual HostedIdentityPlan plan_hosted_identities(std::vector<HostedRecord> records) = 0;

  // The owner and its reactions.
  // False once the client is being torn down.
  [[nodiscard]] virtual bool owner_alive() = 0;
  // Work that outlives the request (the move of learned users' rows to their LID, token re-issue), dropped
  // silently once the client is going. False: this side runs no task of its own; the task is left in `task`
  // and the caller awaits it in place.
  virtual bool spawn_detached(Task<void>& task) = 0;
  // The owned syncs' tasks, which a cancelled caller does not stop; false as above.
  virtual bool spawn_owned(Task<void>& task) = 0;
  // Whether anyone listens for identity changes, and the publication itself.
  [[nodiscard]] virtual bool wants_identity_events() = 0;
  virtual void publish_identity_change(DeviceIdentityChangeEvent event) = 0;
  // The trusted-contact token re-issue after a contact's identity changed.
  virtual Task<void> reissue_tc_tokens(const zadazi::binary::Jid& user) = 0;

  // The primary identities as a per-call source of the verification.
  [[nodiscard]] PrimaryIdentitySource primary_identity_source() {
    return [this](const zadazi::binary::Jid& user) { return primary_identity(user); };
  }
  // The session locks as the ADV lock takes them.
  [[nodiscard]] LockDeviceSessions session_locks() {
    return [this](std::vector<zadazi::binary::Jid> keys) { return lock_sessions(std::move(keys)); };
  }
};

}  // namespace orvalis::devices
