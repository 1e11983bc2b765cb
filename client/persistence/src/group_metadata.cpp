#include "orvalis/persistence/group_metadata.h"

#include <platform/log/log.h>

#include "orvalis/store/store_error.h"

namespace orvalis::persistence {

zadazi::runtime::Task<void> invalidate_persisted_group_metadata(zadazi::store::GroupCache& cache,
                                                                const store::ProtocolBackend* store,
                                                                const zadazi::binary::Jid& group,
                                                                std::optional<StalenessGuard> guard,
                                                                std::uint64_t current_connection) {
  if (guard) {
    if (guard->cancelled && guard->cancelled->load()) co_return;
    if (guard->connection != current_connection) co_return;
  }
  // The cache logs its own store failure.
  (void)co_await cache.invalidate(group);
  if (store == nullptr) co_return;
  const std::string text = group.to_string();
  auto deleted = co_await store->delete_group_metadata(text);
  if (!deleted) {
    platform::log::warn(kGroupsLogTarget, "Failed to invalidate persisted group metadata for {}: {}", text,
                        store::error_chain(deleted.error()));
  }
}

}  // namespace orvalis::persistence
