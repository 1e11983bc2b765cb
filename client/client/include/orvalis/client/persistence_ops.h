// The client's small coordination operations over its persistence state: the processing permit that belongs
// to the current gate, the keyed shards of the call operations, the device-topology lease, the per-user lock
// around Signal work with a peer's companion devices, the sent-message cache kept for retries, and dropping a
// group's stale metadata, and the two pairing signals. The state behind them is made on first use.
#pragma once

#include <orvalis/persistence/coordination.h>
#include <orvalis/persistence/group_metadata.h>
#include <orvalis/persistence/sent_message_cache.h>
#include <orvalis/persistence/skdm_targets.h>
#include <zadazi/runtime/channel.h>
#include <zadazi/runtime/runtime.h>
#include <zadazi/runtime/semaphore.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "zadazi/binary/jid.h"

namespace orvalis::client {

class Client;

// A permit of the gate that is current when it is granted: a permit of a gate replaced during the wait is
// given back and the new gate is waited on. None when the gate was closed.
[[nodiscard]] zadazi::runtime::Task<std::optional<zadazi::runtime::SemaphorePermit>> acquire_current_processing_permit(
    Client& client);

[[nodiscard]] zadazi::runtime::Task<persistence::OwnedLock> lock_keyed_shard(Client& client, std::string_view key);
[[nodiscard]] zadazi::runtime::Task<persistence::OwnedLock> acquire_topology_lease(Client& client);
// Serialises Signal work on the companion devices of one user; holds nothing for a primary device (device 0).
[[nodiscard]] zadazi::runtime::Task<persistence::OwnedLock> lock_peer_signal(Client& client,
                                                                             const zadazi::binary::Jid& jid);

// Null when the persistence manager's store holds only the device record.
[[nodiscard]] persistence::SentMessageCache* sent_message_cache(Client& client);

// Before a group message is encrypted: the group's devices and those that still need the account's sender
// key, for `sender` (the account's device). None when the devices could not be resolved (logged) or the
// client has no device registry.
[[nodiscard]] zadazi::runtime::Task<std::optional<persistence::SkdmAnswer>> resolve_skdm_targets(
    Client& client, const zadazi::binary::Jid& group, const std::string& group_text,
    std::shared_ptr<const zadazi::store::GroupRoutingInfo> info, const zadazi::binary::Jid& sender);
// The check's diagnostic counters; null without a device registry.
[[nodiscard]] const persistence::SkdmCounters* skdm_counters(Client& client);

// A guard for the current connection, to be checked by a later invalidation.
[[nodiscard]] persistence::StalenessGuard staleness_guard(const Client& client,
                                                          std::shared_ptr<const std::atomic<bool>> cancelled);
// Drops `group` from `cache` and from the store; skipped when `guard` is stale.
[[nodiscard]] zadazi::runtime::Task<void> invalidate_persisted_group_metadata(
    Client& client, zadazi::store::GroupCache& cache, const zadazi::binary::Jid& group,
    std::optional<persistence::StalenessGuard> guard = std::nullopt);
// The same over the client's own group cache (made on first use).
[[nodiscard]] zadazi::runtime::Task<void> invalidate_persisted_group_metadata(
    Client& client, const zadazi::binary::Jid& group, std::optional<persistence::StalenessGuard> guard = std::nullopt);

// The caller waiting for the pairing outcome (none: nobody waits); a new one replaces the previous one.
void set_pair_waiter(Client& client, std::optional<zadazi::runtime::Sender<std::monostate>> waiter);
// One empty message to the waiter, without waiting: dropped when its channel is full or closed.
void notify_pair_waiter(Client& client);
// Whether the pair-code flow waits for the phone in the stage of `attempt`.
[[nodiscard]] bool pair_code_is_waiting(Client& client, std::uint32_t attempt);

}  // namespace orvalis::client
