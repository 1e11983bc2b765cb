// The routing record of each group (participants, addressing mode, LID to phone-number table), served from
// three layers: the client's group cache, the copy persisted in the protocol store and the server's group
// info query. A query carries the participant hash of the copy it already has, so that an unchanged group
// costs one short "not modified" answer.
//
// All fetching and storing of one group happens under that group's key lock; different groups proceed in
// parallel. A refresh that started from a cached record takes the lock only to publish, and publishes only
// when the cache still holds the very record it started from: a slower refresh never overwrites a newer
// record, and never brings back a group that was invalidated while its request was in flight.
#pragma once

#include <zadazi/runtime/runtime.h>
#include <zadazi/runtime/semaphore.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "orvalis/errors/feature_errors.h"
#include "zadazi/binary/jid.h"
#include "zadazi/store/group_cache.h"

namespace orvalis::client {

class Client;

inline constexpr std::string_view kGroupsLog = "orvalis::features::groups";
inline constexpr std::string_view kNotModifiedWithoutCache =
    "server returned not-modified group but nothing was cached";

// Held while one group's record is fetched, patched or stored.
struct GroupKeyGuard {
  std::shared_ptr<zadazi::runtime::AsyncMutex> mutex;
  zadazi::runtime::MutexGuard guard;
};
[[nodiscard]] zadazi::runtime::Task<GroupKeyGuard> lock_group_key(Client& client, const zadazi::binary::Jid& group);

// The cached record, unless `force_refresh` or none is cached: then query_group_info.
[[nodiscard]] zadazi::runtime::Task<std::expected<zadazi::store::SharedGroupRoutingInfo, GroupError>>
query_group_info_cached(Client& client, zadazi::binary::Jid group, bool force_refresh);
[[nodiscard]] zadazi::runtime::Task<std::expected<zadazi::store::SharedGroupRoutingInfo, GroupError>> query_group_info(
    Client& client, zadazi::binary::Jid group, zadazi::store::SharedGroupRoutingInfo cached);

// Fills the table of a LID-addressed record with the phone numbers the client knows for participants that
// lack one. Unresolved participants stay unmapped.
[[nodiscard]] zadazi::runtime::Task<void> complete_group_lid_pn_map(Client& client,
                                                                    zadazi::store::GroupRoutingInfo& info);

// Persists the record, then puts it into the group cache; with `generation`, nothing happens once the
// client has shut down or reconnected since. Failures are logged.
[[nodiscard]] zadazi::runtime::Task<void> store_group_routing_info(Client& client, const zadazi::binary::Jid& group,
                                                                   zadazi::store::SharedGroupRoutingInfo info,
                                                                   std::optional<std::uint64_t> generation);

}  // namespace orvalis::client
