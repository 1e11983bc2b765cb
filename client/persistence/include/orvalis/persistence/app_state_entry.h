// The two guarded entries into app-state synchronisation: a resync of named collections requested by the
// application, and the non-critical sync that the post-login sequence starts after the critical collections.
// Both hold to the connection they began on: work of an older connection is cancelled, not reported as a
// failure. The client's side comes through AppStateSyncHost.
#pragma once

#include <zadazi/appstate/patch_name.h>
#include <zadazi/runtime/runtime.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvalis::persistence {

inline constexpr std::string_view kNodeIoLogTarget = "orvalis::client::node_io";
inline constexpr std::string_view kUnknownCollectionText =
    "WAPatchName::Unknown is a parse fallback, not a collection that can be synced";

using zadazi::appstate::WAPatchName;

// What one sync reported: the flag passed back to the caller and whether a collection was left unfinished.
struct AppStateSyncReport {
  bool flag = false;
  bool any_unfinished = false;
};
using AppStateSyncResult = std::expected<AppStateSyncReport, std::string>;

class AppStateSyncHost {
 public:
  virtual ~AppStateSyncHost() = default;
  // Completes once the connection allows a sync (true), or when the client shuts down first (false).
  [[nodiscard]] virtual zadazi::runtime::Task<bool> wait_until_sync_allowed() = 0;
  [[nodiscard]] virtual std::uint64_t connection_generation() const = 0;
  [[nodiscard]] virtual zadazi::runtime::Task<AppStateSyncResult> sync_app_state(std::vector<WAPatchName> names,
                                                                                 bool flag) = 0;
  virtual void settle_app_state_bootstrap(std::uint64_t generation, bool incomplete) = 0;
  virtual void schedule_app_state_sync(std::vector<WAPatchName> names, bool flag, const AppStateSyncResult& outcome,
                                       std::string_view label) = 0;
};

struct ResyncDone {
  bool flag = false;
};
struct ResyncCancelled {};
// Done, cancelled (shutdown, reconnect or deadline), or the sync's failure.
using ResyncOutcome = std::variant<ResyncDone, ResyncCancelled, std::string>;

// `deadline` on the runtime's clock.
[[nodiscard]] zadazi::runtime::Task<ResyncOutcome> resync_app_state(
    AppStateSyncHost& host, const zadazi::runtime::Runtime& runtime, std::vector<WAPatchName> names, bool flag,
    std::optional<zadazi::runtime::TimePoint> deadline = std::nullopt);

// The post-login sequence's sync of the regular collections after `names`, for connection `generation`.
[[nodiscard]] zadazi::runtime::Task<void> run_non_critical_sync(AppStateSyncHost& host, std::vector<WAPatchName> names,
                                                                std::uint64_t generation, bool incomplete);

}  // namespace orvalis::persistence
