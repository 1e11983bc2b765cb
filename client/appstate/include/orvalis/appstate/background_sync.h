// The long-running app-state tasks: the batch retry that re-runs the sync entry for what a sync left
// retryable, and the single-collection retry that re-runs one collection's fetch until it settles. Both
// back off 2^attempt seconds before each pass (attempt counting the passes that reached the server), stop
// once attempt passes 7 and after 32 passes whatever happens, hold their host only weakly (upgraded per
// pass, never across a sleep) and end quietly when it is gone. Errors never escape: they are logged, and
// collections left unsynced are reported with an AppStateSyncError event.
#pragma once

#include <orvalis/core/app_state_events.h>
#include <zadazi/base/dyn_error.h>
#include <zadazi/runtime/runtime.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>
#include <vector>

#include "orvalis/appstate/writer_registry.h"

namespace orvalis::appstate {

inline constexpr std::uint32_t kRetryMaxAttempt = 7;
inline constexpr std::uint32_t kRetryPasses = 32;

class BackgroundSyncHost {
 public:
  virtual ~BackgroundSyncHost() = default;
  // The shutdown signal fired or the lifecycle forbids background work.
  [[nodiscard]] virtual bool finished() const = 0;
  [[nodiscard]] virtual std::uint64_t generation() const = 0;
  [[nodiscard]] virtual bool logged_in_on_current_connection() const = 0;
  [[nodiscard]] virtual bool lifecycle_bit() const = 0;
  [[nodiscard]] virtual zadazi::runtime::Task<std::expected<AppStateSyncOutcome, zadazi::base::DynError>>
  sync_app_state(SyncScope scope, std::vector<WAPatchName> collections, bool rebuild, bool wait_for_writers) = 0;
  // No deadline, waiting for a holder.
  [[nodiscard]] virtual zadazi::runtime::Task<Reservation> reserve_app_state_collection(WAPatchName collection) = 0;
  // True: deferred.
  [[nodiscard]] virtual zadazi::runtime::Task<std::expected<bool, zadazi::base::DynError>> fetch_app_state_patch_batch(
      WAPatchName collection, bool full_sync) = 0;
  virtual void publish(client::AppStateSyncErrorEvent event) = 0;
  virtual void settle_app_state_bootstrap(const SyncScope& scope, bool had_failure) = 0;
  virtual void log_skipped_operation(std::string_view label, const zadazi::base::DynError& error) = 0;
};

// The names of the outcome's fatal, retryable and skipped collections.
[[nodiscard]] client::AppStateSyncErrorEvent sync_error_event(const std::vector<WAPatchName>& fatal,
                                                              const std::vector<WAPatchName>& retryable,
                                                              const std::vector<WAPatchName>& skipped,
                                                              bool lifecycle_bit);

[[nodiscard]] zadazi::runtime::Task<void> retry_app_state_batch(std::weak_ptr<BackgroundSyncHost> host,
                                                                std::shared_ptr<zadazi::runtime::Runtime> runtime,
                                                                SyncScope scope, std::vector<WAPatchName> collections,
                                                                bool bootstrap, bool had_failure);

[[nodiscard]] zadazi::runtime::Task<void> retry_app_state_collection(std::weak_ptr<BackgroundSyncHost> host,
                                                                     std::shared_ptr<zadazi::runtime::Runtime> runtime,
                                                                     WAPatchName collection, bool full_sync);

// One item of the sync worker's intake: reserved (waiting up to 450 seconds), fetched, and handed to a
// retry task when it gave up waiting, failed or was deferred.
[[nodiscard]] zadazi::runtime::Task<void> run_app_state_sync_item(std::weak_ptr<BackgroundSyncHost> host,
                                                                  std::shared_ptr<zadazi::runtime::Runtime> runtime,
                                                                  WAPatchName collection, bool full_sync);

}  // namespace orvalis::appstate
