// The check of a user-sync device-list answer before it reaches the registry: every signed key-index list
// must verify under the identity the client trusts for that user, companions the list does not vouch for
// are left out, and the phone-number and LID forms of one account must agree on one identity. A user
// whose data conflicts is dropped (Lenient) or fails the whole answer (the other modes). Writes nothing.
#pragma once

#include <array>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include "orvalis/devices/device_registry.h"
#include "zadazi/base/dyn_error.h"
#include "zadazi/iq/usync_devices.h"
#include "zadazi/pairing/key_index_list.h"

namespace orvalis::devices {

using IdentityKey = std::array<std::uint8_t, 32>;

enum class DeviceSyncMode : std::uint8_t { Strict = 0, StaleOnEvictionChange = 1, Lenient = 2 };

struct ExpectedIdentity {
  zadazi::binary::Jid user;
  bool changed = false;
  std::optional<IdentityKey> identity;  // absent when changed
};

struct VerifiedKeyIndexList {
  zadazi::pairing::KeyIndexList list;
  IdentityKey key;
};

// The answer with the users and pairs that passed, and per kept user (same order) its verified list, the
// devices that survived the filter, and whether they differ from what the registry holds.
struct VerifiedDeviceLists {
  zadazi::iq::DeviceListResponse response;
  std::vector<std::optional<VerifiedKeyIndexList>> verified;
  std::vector<std::vector<DeviceInfo>> devices;
  std::vector<bool> changed;
};

// The primary device's identity key of a user as the Signal store holds it.
using PrimaryIdentitySource =
    std::function<Task<std::expected<std::optional<IdentityKey>, zadazi::base::DynError>>(const zadazi::binary::Jid&)>;
// Whether a hosted user's identity is still the one published since the request went out (asked for the
// user and for its alias); absent: never.
using HostedIdentityCheck = std::function<bool(const zadazi::binary::Jid& user)>;

// The account an ADV recovery proved a new primary identity for; its list verifies under that key.
struct AdvVerificationRecovery {
  zadazi::binary::Jid account;
  IdentityKey primary_identity{};
};

struct AdvVerificationInput {
  const zadazi::iq::DeviceListResponse* response = nullptr;
  std::span<const ExpectedIdentity> expected;
  DeviceSyncMode mode = DeviceSyncMode::Strict;
  PrimaryIdentitySource primary_identity;
  HostedIdentityCheck hosted_identity_current;
  // Noted before the request; handed on with a signature failure.
  std::optional<std::uint64_t> write_watermark{};
  const AdvVerificationRecovery* recovery = nullptr;
  // Without a Signal maintenance scope an answer that would change Signal state fails with
  // DeviceListMaintenanceRequired.
  bool scope_held = true;
};

// Runs under the caller's device-topology lease: the stored lists are read under it.
Task<std::expected<VerifiedDeviceLists, zadazi::base::DynError>> verify_device_list_adv(
    DeviceRegistry& registry, AdvVerificationInput input, const zadazi::runtime::MutexGuard& lease);

// The user's stored primary identity, reconciled with its other address form: an alias that does not lead
// back to the user fails with AdvConflict::Alias, two different keys with AdvConflict::Primary; else the
// user's own key, or the alias's. Writes nothing.
Task<std::expected<std::optional<IdentityKey>, zadazi::base::DynError>> primary_identity_with_alias(
    DeviceRegistry& registry, const PrimaryIdentitySource& primary_identity, zadazi::binary::Jid user);

// The devices of a user's answer that its list vouches for (all of them without a list); a stored record
// fills missing key indexes and keeps a companion newer than the list's current index.
[[nodiscard]] std::vector<DeviceInfo> collect_valid_devices(const zadazi::iq::UserDeviceList& user,
                                                            const zadazi::pairing::KeyIndexList* list,
                                                            const DeviceListRecord* stored);
// Whether a stored device is gone from the surviving ids (or changed its hosted bit, or lost its key index).
[[nodiscard]] bool stored_device_changed(const DeviceInfo& stored, const std::unordered_set<std::uint16_t>& ids,
                                         std::span<const DeviceInfo> devices,
                                         const zadazi::pairing::KeyIndexList* list);
[[nodiscard]] bool device_list_changed(const DeviceListRecord* stored, std::span<const DeviceInfo> devices,
                                       const zadazi::pairing::KeyIndexList* list, DeviceSyncMode mode);

}  // namespace orvalis::devices
