// Dropping a group's metadata when it is known to be out of date: the cached record and the stored copy
// both go, so the next read queries the server. Failures are warnings; both removals are always tried.
#pragma once

#include <orvalis/store/protocol_backend.h>
#include <zadazi/runtime/runtime.h>
#include <zadazi/store/group_cache.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "zadazi/binary/jid.h"

namespace orvalis::persistence {

inline constexpr std::string_view kGroupsLogTarget = "orvalis::features::groups";

// Made by a caller that learnt the metadata is stale: the removal is skipped when the caller's work was
// cancelled or the client has reconnected since.
struct StalenessGuard {
  std::shared_ptr<const std::atomic<bool>> cancelled;
  std::uint64_t connection = 0;
};

// `store` may be null when the metadata is only cached.
[[nodiscard]] zadazi::runtime::Task<void> invalidate_persisted_group_metadata(zadazi::store::GroupCache& cache,
                                                                              const store::ProtocolBackend* store,
                                                                              const zadazi::binary::Jid& group,
                                                                              std::optional<StalenessGuard> guard,
                                                                              std::uint64_t current_connection);

}  // namespace orvalis::persistence
