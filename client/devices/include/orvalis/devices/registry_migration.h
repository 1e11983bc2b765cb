// Moving device lists stored under a phone-number user to the LID user once the pairing is learned, then
// the user's Signal sessions and trusted-contact tokens after them. Never fails: every failure is logged and
// the walk goes on with the next pairing.
#pragma once

#include <functional>
#include <span>
#include <string>

#include "orvalis/devices/device_registry.h"
#include "orvalis/devices/lid_pn.h"
#include "orvalis/devices/signal_side.h"

namespace orvalis::devices {

// Whether the pairing still binds both users, asked under the mapping lock: a test seam for a failing look-up.
// None: the LID-PN cache maps each to the other.
using MappingOwnershipCheck = std::function<Task<std::expected<bool, zadazi::base::DynError>>(
    std::string_view pn, std::string_view lid, const zadazi::runtime::MutexGuard& mapping_lock)>;

// Moves the trusted-contact token and its sender time kept under `pn` to `lid`, under the mapping lock and only
// while the cache maps the two to each other. The phone number's row goes only after both writes succeeded.
// Never fails: every failure is logged.
Task<void> migrate_tc_token_to_lid(DeviceRegistry& registry, std::string pn, std::string lid);

// Rows and flags are walked pairwise up to the shorter list; rows whose flag is clear are skipped. One
// pairing at a time, under the mapping lock and then the topology lease; then, for every flagged pairing
// whatever became of its registry row and without the registry's locks, the Signal side's sessions and the
// trusted-contact token.
Task<void> migrate_device_registry_to_lid(DeviceRegistry& registry, std::span<const store::LidPnMapping> rows,
                                          std::span<const bool> flags, SignalSide& signal,
                                          MappingOwnershipCheck check = {});
Task<void> migrate_device_registry_to_lid(DeviceRegistry& registry, LearnedMappings learned, SignalSide& signal);

}  // namespace orvalis::devices
