#include "orvalis/client/pending_cleanup.h"

namespace orvalis::client {

namespace {

// The entry's failure, or none when its row is gone.
zadazi::runtime::Task<std::optional<std::string>> clean_one(const store::ProtocolBackend& store,
                                                            const PendingCleanupEntry& entry) {
  auto deleted = co_await store.delete_pending_inbound_if(entry.key, entry.expected, nullptr, kPendingCleanupBound);
  if (deleted) {
    if (*deleted == store::PendingCasOutcome::Applied) co_return std::nullopt;
    co_return std::string(kPendingCleanupConflict);
  }
  auto still = co_await store.read_pending_inbound_bounded(entry.key, kPendingCleanupBound, nullptr);
  if (!still) co_return still.error().message();
  if (!*still) co_return std::nullopt;  // gone after all
  co_return deleted.error().message();
}

}  // namespace

zadazi::runtime::Task<void> pending_occurrence_cleanup(
    std::shared_ptr<const store::ProtocolBackend> store, std::shared_ptr<zadazi::runtime::AsyncMutex> commit_lock,
    std::vector<PendingCleanupEntry> entries, std::function<void()> on_clean,
    zadazi::runtime::OneshotSender<std::optional<std::string>> outcome) {
  std::optional<std::string> first_failure;
  {
    auto held = co_await commit_lock->lock();
    for (const auto& entry : entries) {
      auto failure = co_await clean_one(*store, entry);
      if (failure && !first_failure) first_failure = std::move(failure);
    }
  }
  if (!first_failure && on_clean) on_clean();
  (void)outcome.send(std::move(first_failure));
}

}  // namespace orvalis::client
