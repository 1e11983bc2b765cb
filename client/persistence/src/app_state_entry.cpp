#include "orvalis/persistence/app_state_entry.h"

#include <platform/log/log.h>

#include <algorithm>

namespace orvalis::persistence {

using zadazi::runtime::Task;

Task<ResyncOutcome> resync_app_state(AppStateSyncHost& host, const zadazi::runtime::Runtime& runtime,
                                     std::vector<WAPatchName> names, bool flag,
                                     std::optional<zadazi::runtime::TimePoint> deadline) {
  if (std::ranges::find(names, WAPatchName::Unknown) != names.end()) {
    co_return ResyncOutcome(std::in_place_type<std::string>, kUnknownCollectionText);
  }
  if (!co_await host.wait_until_sync_allowed()) co_return ResyncCancelled{};
  const std::uint64_t generation = host.connection_generation();
  auto synced = co_await host.sync_app_state(std::move(names), flag);
  if (synced) co_return ResyncDone{synced->flag};
  // A failure of work the connection or the caller has given up on is no longer the caller's concern.
  if (host.connection_generation() != generation) co_return ResyncCancelled{};
  if (deadline && runtime.now() >= *deadline) co_return ResyncCancelled{};
  co_return ResyncOutcome(std::in_place_type<std::string>, std::move(synced.error()));
}

Task<void> run_non_critical_sync(AppStateSyncHost& host, std::vector<WAPatchName> names, std::uint64_t generation,
                                 bool incomplete) {
  if (host.connection_generation() != generation) {
    platform::log::debug(kNodeIoLogTarget, "App state sync cancelled: connection generation changed");
    co_return;
  }
  names.push_back(WAPatchName::RegularLow);
  names.push_back(WAPatchName::RegularHigh);
  names.push_back(WAPatchName::Regular);
  std::vector<WAPatchName> copy = names;
  auto outcome = co_await host.sync_app_state(std::move(names), incomplete);
  const bool unfinished = incomplete || !outcome || outcome->any_unfinished;
  host.settle_app_state_bootstrap(generation, unfinished);
  host.schedule_app_state_sync(std::move(copy), incomplete, outcome, "non-critical app state sync");
}

}  // namespace orvalis::persistence
