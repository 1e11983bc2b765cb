// Device lists from the service: the user-sync query over a narrow request seam, the check of the answer,
// its publication into the registry (learned phone-number / LID pairs, the lists, the retirement of
// devices that left), and the look-up that serves users from the registry and fetches only the rest.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "orvalis/devices/adv_lock.h"
#include "orvalis/devices/adv_verification.h"
#include "orvalis/devices/device_registry.h"
#include "orvalis/devices/hosted_identity.h"
#include "orvalis/devices/lid_pn.h"
#include "zadazi/base/dyn_error.h"
#include "zadazi/binary/node.h"
#include "zadazi/group_routing/routing_info.h"
#include "zadazi/iq/info_query.h"
#include "zadazi/iq/usync_devices.h"

namespace orvalis::devices {

// Sends one request and answers its reply (or the request's failure).
using IqRoundTrip =
    std::function<Task<std::expected<zadazi::binary::Node, zadazi::base::DynError>>(zadazi::iq::InfoQuery)>;

// Held while Signal maintenance is entered; inbound processing resumes when the last copy goes.
using SignalMaintenanceScope = std::shared_ptr<void>;

// What device-list work needs of the Signal side; any member may be left empty.
struct DeviceSyncHooks {
  PrimaryIdentitySource primary_identity;  // empty: no identity is known
  HostedIdentityCheck hosted_identity_current;
  // The sessions and identities of these devices of the user, in every address form, are retired.
  std::function<Task<void>(const RegistryKeys& user, std::vector<std::uint16_t> devices)> retire_device_sessions;
  std::function<std::int64_t()> now_seconds;
  // ADV recovery: the user's primary identity as the server has it now (asked with its device-0 address),
  // and the adoption of a proven new one (stored, the application told). Without the first there is none.
  std::function<Task<std::expected<IdentityKey, zadazi::base::DynError>>(const zadazi::binary::Jid& user)>
      fetch_primary_identity;
  std::function<Task<std::expected<void, zadazi::base::DynError>>(
      const zadazi::binary::Jid& user, std::optional<IdentityKey> previous, const IdentityKey& current)>
      adopt_primary_identity;
  // The account's own users (phone number, LID), and whether this thread runs an inbound durability hook.
  std::function<std::pair<std::optional<zadazi::binary::Jid>, std::optional<zadazi::binary::Jid>>()> own_addresses;
  std::function<bool()> inside_inbound_hook;
  // The Signal session locks the ADV lock takes first; empty: none.
  LockDeviceSessions lock_sessions;
  // Enters Signal maintenance (every message-processing permit, pending inbound rows committed); empty:
  // maintenance is unavailable and work that needs it fails.
  std::function<Task<std::expected<SignalMaintenanceScope, zadazi::base::DynError>>()> enter_signal_maintenance;
  // Work that outlives the request (the move of learned users' rows to their LID); empty: awaited in place.
  std::function<void(Task<void>)> spawn_detached;
};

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

using RetireDeviceSessions = std::function<Task<void>(const RegistryKeys& user, std::vector<std::uint16_t> devices)>;

// Reads the stored lists of every answered user (under the caller's lease) and settles the lists to
// write, the devices that left and the accounts whose raw id changed; with `hosted`, also the hosted
// identities to apply, and an answer that changes Signal state without a held scope fails with
// DeviceListMaintenanceRequired. Writes nothing.
Task<std::expected<DeviceListPublication, zadazi::base::DynError>> prepare_device_list_publication(
    DeviceRegistry& registry, const VerifiedDeviceLists& verified, DeviceSyncMode mode,
    const zadazi::runtime::MutexGuard& lease, std::int64_t now_seconds, const HostedPublicationInput* hosted = nullptr);

// Writes the lists, then retires the devices that left and the companions of reset accounts. The
// addresses to return are the publication's.
Task<std::expected<std::vector<zadazi::binary::Jid>, zadazi::base::DynError>> publish_device_lists(
    DeviceRegistry& registry, const RetireDeviceSessions& retire, DeviceListPublication publication);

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
};

class DeviceSync {
 public:
  DeviceSync(std::shared_ptr<DeviceRegistry> registry, std::shared_ptr<LidPnMapping> mapping, IqRoundTrip round_trip,
             std::function<std::string()> next_sid, DeviceSyncHooks hooks);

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
  // Lenient, three attempts; `force` asks every user again after a raced answer.
  Task<std::expected<std::vector<zadazi::binary::Jid>, zadazi::base::DynError>> group_device_refresh(
      std::vector<zadazi::binary::Jid> users, bool force);

  // Applies one fetched answer. None: the registry changed under the request since `topology_version`.
  // `identities`: the primary identities to verify under (the stored ones when empty).
  Task<std::expected<std::optional<std::vector<zadazi::binary::Jid>>, zadazi::base::DynError>> sync_devices(
      const zadazi::iq::DeviceListResponse& response, std::optional<std::uint64_t> topology_version,
      std::optional<std::vector<zadazi::binary::Jid>> users_to_return, DeviceSyncMode mode,
      PrimaryIdentitySource identities = nullptr);

  // Applies the answer without Signal maintenance when none of its paired users has a stored list, else (or
  // when the first run asks for it) inside maintenance, unless a pending error is to be answered instead.
  Task<std::expected<std::optional<std::vector<zadazi::binary::Jid>>, zadazi::base::DynError>> run_ordinary_device_sync(
      OrdinaryDeviceSyncRequest request);

  // A non-hosted user whose signed list failed under its stored identity: when the server's current primary
  // identity verifies the list and the user's two address forms hold still, the answer is applied under it
  // and the identity adopted. A failure it does not take on comes back unchanged.
  Task<std::expected<std::vector<zadazi::binary::Jid>, zadazi::base::DynError>> run_adv_recovery(
      zadazi::base::DynError failure, const zadazi::iq::DeviceListResponse& response,
      std::optional<std::uint64_t> topology_version);

 private:
  struct Fetched {
    zadazi::iq::DeviceListResponse response;
    std::uint64_t topology_version = 0;
  };
  Task<std::expected<Fetched, zadazi::base::DynError>> fetch(std::span<const zadazi::binary::Jid> users,
                                                             DeviceSyncMode mode);
  // Without `scope_held`, an answer that would retire Signal state fails with DeviceListMaintenanceRequired
  // before anything is written.
  Task<std::expected<std::optional<std::vector<zadazi::binary::Jid>>, zadazi::base::DynError>> run_device_sync(
      const zadazi::iq::DeviceListResponse& response, std::optional<std::uint64_t> topology_version,
      std::optional<std::vector<zadazi::binary::Jid>> users_to_return, DeviceSyncMode mode,
      PrimaryIdentitySource identities, std::span<const ExpectedIdentity> expected, std::atomic<bool>* started,
      bool scope_held);
  Task<std::expected<LearnedMappings, zadazi::base::DynError>> learn_mappings(
      const zadazi::iq::DeviceListResponse& response);

  std::shared_ptr<DeviceRegistry> registry_;
  std::shared_ptr<LidPnMapping> mapping_;
  IqRoundTrip round_trip_;
  std::function<std::string()> next_sid_;
  DeviceSyncHooks hooks_;
};

}  // namespace orvalis::devices
