#include "orvalis/appstate/background_sync.h"

#include <fmt/format.h>
#include <platform/log/log.h>

namespace orvalis::appstate {

using zadazi::base::DynError;
using zadazi::runtime::Task;
namespace za = zadazi::appstate;

namespace {

constexpr std::string_view kRetryLog = "orvalis::client::app_state";

std::vector<std::string> wire_names(const std::vector<WAPatchName>& names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const auto n : names) out.emplace_back(za::collection_name(n).value_or(""));
  return out;
}

zadazi::runtime::Duration backoff(std::uint32_t attempt) { return std::chrono::seconds(1ull << attempt); }

std::uint32_t saturating_increment(std::uint32_t n) { return n == UINT32_MAX ? n : n + 1; }

}  // namespace

client::AppStateSyncErrorEvent sync_error_event(const std::vector<WAPatchName>& fatal,
                                                const std::vector<WAPatchName>& retryable,
                                                const std::vector<WAPatchName>& skipped, bool lifecycle_bit) {
  return client::AppStateSyncErrorEvent{wire_names(fatal), wire_names(retryable), wire_names(skipped), lifecycle_bit};
}

Task<void> retry_app_state_batch(std::weak_ptr<BackgroundSyncHost> weak,
                                 std::shared_ptr<zadazi::runtime::Runtime> runtime, SyncScope scope,
                                 std::vector<WAPatchName> collections, bool bootstrap, bool had_failure) {
  std::uint32_t attempt = 0;
  std::uint32_t passes_left = kRetryPasses;
  while (attempt <= kRetryMaxAttempt && passes_left > 0) {
    --passes_left;
    co_await runtime->sleep(backoff(attempt));
    auto host = weak.lock();
    if (!host) {
      platform::log::debug(kRetryLog, "App state retry cancelled: client is gone");
      co_return;
    }
    if (host->finished()) {
      platform::log::debug(kRetryLog, "App state retry cancelled: client is finished");
      co_return;
    }
    if (host->generation() != scope.generation) {
      bootstrap = false;
      scope.generation = host->generation();
    }
    if (!host->logged_in_on_current_connection()) {
      platform::log::debug(kRetryLog, "Dropping the batched {} attempt: the connection is retiring",
                           debug_names(collections));
      continue;
    }
    platform::log::debug(kRetryLog, "Retrying app state {} (attempt {}/{})", debug_names(collections), attempt + 1,
                         kRetryMaxAttempt + 1);
    const auto before = scope.generation;
    auto done = co_await host->sync_app_state(scope, collections, false, false);
    if (!done || done->asked_server) attempt = saturating_increment(attempt);
    if (host->generation() != before) {
      bootstrap = false;
      scope.generation = host->generation();
      platform::log::debug(kRetryLog, "App state retry outcome dropped; rebound");
      continue;
    }
    if (!done) {
      host->log_skipped_operation("app state retry", done.error());
      continue;
    }
    if (!done->fatal.empty() || !done->retryable.empty() || !done->skipped.empty()) {
      host->publish(sync_error_event(done->fatal, done->retryable, done->skipped, host->lifecycle_bit()));
    }
    if (!done->fatal.empty() || !done->skipped.empty()) had_failure = true;
    collections = std::move(done->retryable);
    if (!collections.empty()) continue;
    if (bootstrap) host->settle_app_state_bootstrap(scope, had_failure);
    co_return;
  }
  platform::log::warn(kRetryLog, "App state {} still unsynced after {} attempts; leaving them to the next sync trigger",
                      debug_names(collections), attempt);
  auto host = weak.lock();
  if (!host || host->generation() != scope.generation) co_return;
  if (scope.deadline && runtime->now() >= *scope.deadline) co_return;
  host->publish(sync_error_event({}, collections, {}, host->lifecycle_bit()));
}

Task<void> retry_app_state_collection(std::weak_ptr<BackgroundSyncHost> weak,
                                      std::shared_ptr<zadazi::runtime::Runtime> runtime, WAPatchName collection,
                                      bool full_sync) {
  std::uint32_t attempt = 0;
  std::uint32_t passes_left = kRetryPasses;
  SyncScope scope;
  const auto name = za::debug_name(collection);
  while (attempt <= kRetryMaxAttempt && passes_left > 0) {
    --passes_left;
    co_await runtime->sleep(backoff(attempt));
    auto host = weak.lock();
    if (!host) {
      platform::log::debug(kRetryLog, "App state task retry cancelled: client is gone");
      co_return;
    }
    if (host->finished()) {
      platform::log::debug(kRetryLog, "App state task retry cancelled: client is finished");
      co_return;
    }
    scope.generation = host->generation();
    auto reserved = co_await host->reserve_app_state_collection(collection);
    auto* guard = std::get_if<CollectionWriterGuard>(&reserved);
    if (!guard) {
      if (!std::get<NotReserved>(reserved).gave_up) co_return;  // an equivalent sync covers it
      platform::log::warn(kRetryLog, "Still waiting on the writer holding {}", name);
      continue;
    }
    if (!host->logged_in_on_current_connection() || host->generation() != scope.generation) {
      platform::log::debug(kRetryLog, "Dropping the {} attempt: state moved while reserving", name);
      continue;
    }
    attempt = saturating_increment(attempt);
    auto fetched = co_await host->fetch_app_state_patch_batch(collection, full_sync);
    if (!fetched) host->log_skipped_operation("app state task retry", fetched.error());
    if (!fetched || *fetched || host->generation() != scope.generation) {
      platform::log::debug(kRetryLog, "The {} attempt did not settle it; keeping it queued", name);
      continue;
    }
    co_return;
  }
  platform::log::warn(kRetryLog, "App state task for {} still unsynced after {} attempts", name, attempt);
}

Task<void> run_app_state_sync_item(std::weak_ptr<BackgroundSyncHost> weak,
                                   std::shared_ptr<zadazi::runtime::Runtime> runtime, WAPatchName collection,
                                   bool full_sync) {
  auto host = weak.lock();
  if (!host) co_return;
  const auto name = za::debug_name(collection);
  auto reserved = co_await host->reserve_app_state_collection(collection);
  auto* guard = std::get_if<CollectionWriterGuard>(&reserved);
  if (!guard) {
    if (std::get<NotReserved>(reserved).gave_up) {
      platform::log::warn(kRetryLog, "Gave up waiting to sync {}; scheduling a retry", name);
      runtime->spawn_detached(retry_app_state_collection(weak, runtime, collection, full_sync));
    } else {
      platform::log::debug(kRetryLog, "Skipping app state sync task {}: an equivalent sync holds it", name);
    }
    co_return;
  }
  auto fetched = co_await host->fetch_app_state_patch_batch(collection, full_sync);
  if (!fetched) {
    host->log_skipped_operation(fmt::format("app state sync for {}", name), fetched.error());
  } else if (*fetched) {
    platform::log::debug(kRetryLog, "App state sync for {} was deferred", name);
  }
  if (!fetched || *fetched) runtime->spawn_detached(retry_app_state_collection(weak, runtime, collection, full_sync));
  guard->release();
}

}  // namespace orvalis::appstate
