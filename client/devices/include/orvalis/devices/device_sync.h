// Device lists from the service: the user-sync query over a narrow request seam, the check of the answer,
// its publication into the registry (learned phone-number / LID pairs, the lists, the retirement of
// devices that left), and the look-up that serves users from the registry and fetches only the rest.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "orvalis/devices/adv_lock.h"
#include "orvalis/devices/adv_verification.h"
#include "orvalis/devices/device_registry.h"
#include "orvalis/devices/hosted_identity.h"
#include "orvalis/devices/lid_pn.h"
#include "orvalis/devices/signal_side.h"
#include "zadazi/base/dyn_error.h"
#include "zadazi/binary/node.h"
#include "zadazi/group_routing/routing_info.h"
#include "zadazi/iq/info_query.h"
#include "zadazi/iq/usync_devices.h"
#include "zadazi/runtime/oneshot.h"
#include "zadazi/runtime/semaphore.h"
#include "zadazi/store/change_journal.h"

namespace orvalis::devices {

// Sends one request and answers its reply (or the request's failure).
using IqRoundTrip =
    std::function<Task<std::expected<zadazi::binary::Node, zadazi::base::DynError>>(zadazi::iq::InfoQuery)>;

// An alias of the account under recovery and the primary identity it is expected to hold, if any.
struct AdvRecoveryAlias {
  zadazi::binary::Jid alias;
  bool expects_key = false;
  IdentityKey key{};
};

// What an ADV recovery proved before it runs a device sync for the account.
struct AdvRecoveryContext {
  std::optional<std::uint64_t> journal_position;  // the write watermark when the recovery started
  std::vector<AdvRecoveryAlias> aliases;
  std::optional<zadazi::binary::Jid> expected_alternate;
  std::optional<zadazi::binary::Jid> alias;
  zadazi::binary::Jid account;
  IdentityKey primary_identity{};
};

// None: stale, the registry moved on since the caller's view.
using DeviceSyncOutcome = std::expected<std::optional<std::vector<zadazi::binary::Jid>>, zadazi::base::DynError>;

// The Signal side of a hosted verification inside `scope`; none when the client keeps no Signal state.
using HostedSignalFor = std::function<std::optional<HostedSignal>(const SignalMaintenanceScope& scope)>;

// Users with a stored identity other than their new one are replaced; the re-read asks the Signal cache for
// every record's identity; applying verifies each record in order inside the scope.
[[nodiscard]] HostedIdentityPlan hosted_identity_plan(std::shared_ptr<DeviceRegistry> registry,
                                                      HostedSignalFor signal_for, std::vector<HostedRecord> records);

// The inputs of one device sync run.
struct DeviceSyncRun {
  const zadazi::iq::DeviceListResponse* response = nullptr;
  DeviceSyncMode mode = DeviceSyncMode::Strict;
  std::optional<std::uint64_t> topology_version;
  WriteWatermark watermark;
  std::span<const ExpectedIdentity> expected;
  const AdvRecoveryContext* recovery = nullptr;
  std::atomic<bool>* started = nullptr;  // set once the run holds the topology lease
  // A run with a sink publishes hosted identities: it owns its maintenance scope and its reactions.
  IdentityChangeSink* sink = nullptr;
  const SignalMaintenanceScope* caller_scope = nullptr;
  std::optional<std::span<const zadazi::binary::Jid>> users_to_return;
  PrimaryIdentitySource identities;  // empty: the stored ones
  // True once nobody waits for the run: it then stops before it takes the topology lease.
  std::function<bool()> abandoned;
};

// The users an answer's run locks: every user, then each pair's two forms (a pair that names the account
// under recovery is left out), then the recovery's aliases; all with device 0.
[[nodiscard]] std::vector<zadazi::binary::Jid> device_sync_lock_keys(const zadazi::iq::DeviceListResponse& response,
                                                                     const AdvRecoveryContext* recovery);
// The topology journal's keys of every user and pair text of the answer, sorted, distinct.
[[nodiscard]] std::vector<std::uint64_t> response_topology_keys(const zadazi::iq::DeviceListResponse& response);
// Fails with "primary identity retired during ADV recovery" when the journal does not reach back to the
// context's position or shows one of its aliases' identities retired after it.
[[nodiscard]] std::expected<void, zadazi::base::DynError> check_primary_identity_not_retired(
    const AdvRecoveryContext& context, zadazi::store::ChangeJournal& journal);

// The four address texts one device of a user has: (pn, phone user), (lid, LID), (pn, hosted),
// (lid, hosted LID); an unmapped user's one key serves as both.
[[nodiscard]] std::vector<store::SharedText> device_address_forms(const RegistryKeys& keys, std::uint16_t device);
// Forgets the device in every group's sender-key tracking.
Task<std::expected<void, store::StoreError>> cleanup_sender_key_device(DeviceRegistry& registry,
                                                                       const RegistryKeys& keys, std::uint16_t device);

// A stored list set aside because the account's raw id changed; `invalidate_cache` when nothing replaces it.
struct ResetDeviceList {
  DeviceListRecord previous;
  zadazi::binary::Jid user;
  bool invalidate_cache = false;
};

// Everything one verified answer changes, settled before anything is written.
struct DeviceListPublication {
  std::vector<zadazi::binary::Jid> device_addresses;
  std::vector<DeviceListRecord> lists;
  std::vector<std::pair<zadazi::binary::Jid, std::uint16_t>> removed_devices;
  std::vector<ResetDeviceList> reset_users;
  std::vector<HostedRecord> hosted_records;  // hosted identities to apply, one per account
};

// The Signal side a publication changes, as the run holds it.
struct PublicationSignal {
  SignalSide& side;
  const SignalMaintenanceScope* scope = nullptr;  // none: the run holds no maintenance scope
};

// Reads the stored lists of every answered user (under the caller's lease) and settles the lists to
// write, the devices that left and the accounts whose raw id changed; with `hosted`, also the hosted
// identities to apply, and an answer that changes Signal state without a held scope fails with
// DeviceListMaintenanceRequired. Writes nothing.
Task<std::expected<DeviceListPublication, zadazi::base::DynError>> prepare_device_list_publication(
    DeviceRegistry& registry, const VerifiedDeviceLists& verified, DeviceSyncMode mode,
    const zadazi::runtime::MutexGuard& lease, std::int64_t now_seconds, const HostedPublicationInput* hosted = nullptr);

// Writes the lists in one store write, then retires the devices that left (committed inside the scope) and
// clears the companions of reset accounts; a device that left or a reset without a scope fails with
// DeviceListMaintenanceRequired. A sender-key clean-up that fails forgets the device in the sender-key
// device cache. The addresses to return are the publication's.
Task<std::expected<std::vector<zadazi::binary::Jid>, zadazi::base::DynError>> publish_device_lists(
    DeviceRegistry& registry, const PublicationSignal& signal, DeviceListPublication publication);

// One answer without hosted devices, as the owned ordinary sync hands it over.
struct OrdinaryDeviceSyncRequest {
  zadazi::iq::DeviceListResponse response;
  DeviceSyncMode mode = DeviceSyncMode::Strict;
  std::optional<std::uint64_t> topology_version;
  std::vector<ExpectedIdentity> expected;
  PrimaryIdentitySource identities;            // empty: the stored ones
  std::shared_ptr<std::atomic<bool>> started;  // set once a run holds the topology lease
  std::optional<std::vector<zadazi::binary::Jid>> users_to_return;
  std::optional<zadazi::base::DynError> pending_error;  // answered instead of entering maintenance
  WriteWatermark watermark;
  std::function<bool()> abandoned;  // see DeviceSyncRun
};

class DeviceSync : public std::enable_shared_from_this<DeviceSync> {
 public:
  DeviceSync(std::shared_ptr<DeviceRegistry> registry, std::shared_ptr<LidPnMapping> mapping, IqRoundTrip round_trip,
             std::function<std::string()> next_sid, SignalSide& signal);

  // The registry's answer for every user it knows; one request for the rest. `complete` says whether every
  // fetched user came back.
  Task<std::expected<std::pair<std::vector<zadazi::binary::Jid>, bool>, zadazi::base::DynError>> get_user_devices(
      std::vector<zadazi::binary::Jid> users, bool group_refresh);
  Task<std::expected<std::vector<zadazi::binary::Jid>, zadazi::base::DynError>> get_devices_for_users(
      std::span<const zadazi::binary::Jid> users);

  // Every participant's devices and the account's own, for a group send: a LID-addressed group's users are
  // asked for by the phone numbers its table knows and answered in LID form. `refresh` refetches every
  // list (the flag is then true); else the flag is the look-up's `complete`. `group` must outlive the call.
  Task<std::expected<std::pair<std::vector<zadazi::binary::Jid>, bool>, zadazi::base::DynError>>
  resolve_participant_devices(const zadazi::group_routing::GroupRoutingInfo& group, zadazi::binary::Jid own,
                              bool refresh);

  // Strict: one request; other modes retry an answer that raced with a registry change, three attempts in all.
  Task<std::expected<std::vector<zadazi::binary::Jid>, zadazi::base::DynError>> authoritative_device_refresh(
      std::vector<zadazi::binary::Jid> users, DeviceSyncMode mode);
  // Applies an answer already fetched, without a topology check; a raced answer fails.
  Task<std::expected<std::vector<zadazi::binary::Jid>, zadazi::base::DynError>> fetch_devices_unchecked(
      WriteWatermark watermark, const zadazi::iq::DeviceListResponse& response, DeviceSyncMode mode);
  // The authoritative refresh; a list that fails its signature is fetched alone and, failing again, handed to
  // the ADV recovery; the rest of the answer is then fetched again.
  Task<std::expected<std::vector<zadazi::binary::Jid>, zadazi::base::DynError>> refresh_devices_with_adv_recovery(
      std::vector<zadazi::binary::Jid> users, DeviceSyncMode mode);
  // Lenient, three attempts; `force` asks every user again after a raced answer. A list that fails under its
  // stored identity gets one recovery (eight per call) before the answer is applied.
  Task<std::expected<std::vector<zadazi::binary::Jid>, zadazi::base::DynError>> group_device_refresh(
      std::vector<zadazi::binary::Jid> users, bool force);

  // Applies the answer without Signal maintenance when none of its paired users has a stored list, else (or
  // when the first run asks for it) inside maintenance, unless a pending error is to be answered instead.
  Task<std::expected<std::optional<std::vector<zadazi::binary::Jid>>, zadazi::base::DynError>> run_ordinary_device_sync(
      OrdinaryDeviceSyncRequest request);

  // Applies the answer in a task of its own that a cancelled caller does not stop: runs again (three runs
  // in all) while device ownership is busy, then reacts to every identity it replaced.
  Task<DeviceSyncOutcome> run_owned_adv_device_sync(zadazi::iq::DeviceListResponse response, DeviceSyncMode mode,
                                                    std::optional<std::uint64_t> topology_version,
                                                    WriteWatermark watermark, std::vector<ExpectedIdentity> expected,
                                                    std::optional<std::vector<zadazi::binary::Jid>> users_to_return,
                                                    std::optional<AdvRecoveryContext> recovery);
  // The answer's ordinary users' primary identities settled, then the answer handed to the owned ADV sync
  // when any device is hosted, else to the owned ordinary sync.
  Task<DeviceSyncOutcome> sync_owned_devices(WriteWatermark watermark, std::optional<std::uint64_t> topology_version,
                                             const zadazi::iq::DeviceListResponse& response,
                                             std::optional<std::span<const zadazi::binary::Jid>> users_to_return,
                                             DeviceSyncMode mode);
  // The ordinary sync in a task of its own: abandoned when the caller goes before the run holds the
  // topology lease, finished otherwise.
  Task<DeviceSyncOutcome> run_owned_ordinary_device_sync(OrdinaryDeviceSyncRequest request);

  // One run of the sync body: maintenance scope, ADV lock, topology lease, staleness, verification,
  // learned pairs, expected identities, publication and the read-back.
  Task<DeviceSyncOutcome> run_device_sync(DeviceSyncRun run);

  // The recovery's checks of the account's aliases and their identities (the ADV lock held).
  Task<std::expected<void, zadazi::base::DynError>> check_recovery_identities(const AdvRecoveryContext& context);

  [[nodiscard]] SignalSide& signal_side() const noexcept { return signal_; }
  // Held while hosted identities are applied: a run only tries it, the owned task waits for it between runs.
  [[nodiscard]] zadazi::runtime::AsyncMutex& device_ownership() noexcept { return device_ownership_; }

  // A non-hosted user whose signed list failed under its stored identity (an AdvSignatureError, which carries
  // the answer, its watermark and topology version): when the server's current primary identity verifies the
  // list and the user's two address forms hold still, the answer is applied by the owned ADV sync with what the
  // recovery proved (its AdvRecoveryContext); its publication adopts the identity as a hosted record and purges
  // the sessions of the old one. A failure it does not take on comes back unchanged.
  Task<std::expected<std::vector<zadazi::binary::Jid>, zadazi::base::DynError>> run_adv_recovery(
      zadazi::base::DynError failure);

 private:
  struct Fetched {
    zadazi::iq::DeviceListResponse response;
    std::uint64_t topology_version = 0;
    WriteWatermark watermark;
  };
  Task<std::expected<Fetched, zadazi::base::DynError>> fetch(std::span<const zadazi::binary::Jid> users,
                                                             DeviceSyncMode mode);
  // The single-user recoveries one group refresh may still make, and the users already given one.
  struct GroupRecoveries {
    std::unordered_set<zadazi::binary::Jid, zadazi::binary::JidHash, zadazi::binary::JidEqual> attempted;
    int budget = 8;
  };
  // Every answered list with a signature that fails under the user's stored identity (not hosted, not the
  // account's own) gets a recovery while the budget lasts; a failed one leaves the previous devices.
  Task<void> recover_group_signatures(const zadazi::iq::DeviceListResponse& response, GroupRecoveries& recoveries);
  struct OwnedAdvRequest;
  struct RunLocks;
  static Task<void> owned_adv_device_sync_task(std::shared_ptr<DeviceSync> self, OwnedAdvRequest request,
                                               zadazi::runtime::OneshotSender<DeviceSyncOutcome> reply);
  Task<void> react_to_identity_changes(std::vector<IdentityChange> changes);
  Task<std::expected<std::vector<ExpectedIdentity>, zadazi::base::DynError>> settle_expected_identities(
      const zadazi::iq::DeviceListResponse& response, DeviceSyncMode mode);
  // The cached lists of users whose hosted identity is replaced, evicted with every lock given up; none:
  // stale.
  Task<std::expected<bool, zadazi::base::DynError>> evict_replaced(const DeviceSyncRun& run, RunLocks& locks,
                                                                   const HostedIdentityPlan& plan);
  // `owned`: the owned syncs' spawn, else the detached one.
  Task<void> spawn_or_await(bool owned, Task<void> task);
  [[nodiscard]] bool scope_is_current(const SignalMaintenanceScope& scope);

  std::shared_ptr<DeviceRegistry> registry_;
  std::shared_ptr<LidPnMapping> mapping_;
  IqRoundTrip round_trip_;
  std::function<std::string()> next_sid_;
  SignalSide& signal_;
  zadazi::runtime::AsyncMutex device_ownership_;
};

}  // namespace orvalis::devices
