// The client's entries into app-state synchronisation: a resync requested by the application, the
// non-critical sync after login, and the snapshot recoveries sent back by the primary device (applied one at
// a time by one worker). The client waits for a usable connection and guards each entry with its connection
// generation; the syncing itself is AppStateSync's, installed by whoever provides it. Until one is installed
// every sync fails with kNoAppStateSync and recoveries are dropped with a log line.
#pragma once

#include <orvalis/persistence/app_state_entry.h>
#include <orvalis/persistence/snapshot_recovery_queue.h>
#include <zadazi/base/dyn_error.h>
#include <zadazi/binary/jid.h>
#include <zadazi/runtime/runtime.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace message_schema {
struct Message;
struct SyncActionValue;
struct SyncdMutation;
}  // namespace message_schema

namespace orvalis::client {

class Client;

inline constexpr std::string_view kNoAppStateSync = "app-state sync is not available in this client";
// Unrequested recoveries kept waiting for the worker (bytes, count); requested ones are always kept.
inline constexpr std::uint64_t kSnapshotRecoveryQueueBytes = 64ull << 20;
inline constexpr std::size_t kSnapshotRecoveryQueueItems = 64;

class AppStateSync {
 public:
  virtual ~AppStateSync() = default;
  [[nodiscard]] virtual zadazi::runtime::Task<persistence::AppStateSyncResult> sync_app_state(
      std::vector<persistence::WAPatchName> names, bool flag) = 0;
  virtual void settle_app_state_bootstrap(std::uint64_t generation, bool incomplete) = 0;
  virtual void schedule_app_state_sync(std::vector<persistence::WAPatchName> names, bool flag,
                                       const persistence::AppStateSyncResult& outcome, std::string_view label) = 0;
  // Applies one recovery to its outstanding request, or discards it.
  [[nodiscard]] virtual zadazi::runtime::Task<void> answer_snapshot_recovery(persistence::SnapshotRecovery payload) = 0;
  virtual void spawn_app_state_task(persistence::WAPatchName collection) = 0;
  // Shared keys were stored: wake the syncs that wait for them.
  virtual void app_state_keys_stored() {}
  // This device's own mutations as one patch of the collection (by its wire name).
  [[nodiscard]] virtual zadazi::runtime::Task<std::expected<void, zadazi::base::DynError>> send_app_state_patch(
      std::string collection, std::vector<message_schema::SyncdMutation> mutations);
  // One SET mutation encrypted with the newest sync key and sent as a patch of its own.
  [[nodiscard]] virtual zadazi::runtime::Task<std::expected<void, zadazi::base::DynError>> send_app_state_mutation(
      std::string collection, std::string index, const message_schema::SyncActionValue& value, std::int32_t version);
};

void install_app_state_sync(Client& client, std::shared_ptr<AppStateSync> sync);

// How app-state work sends one end-to-end message to one of the account's own devices (key requests,
// snapshot-recovery requests). Until the send path installs one, such sends fail with kNoPeerSender.
class AppStatePeerSender {
 public:
  virtual ~AppStatePeerSender() = default;
  [[nodiscard]] virtual zadazi::runtime::Task<std::expected<void, zadazi::base::DynError>> send_peer_message(
      zadazi::binary::Jid device, std::string id, const message_schema::Message& message) = 0;
  // A sender that keeps its own sessions says so; otherwise the client's session establishment runs first.
  [[nodiscard]] virtual bool keeps_sessions() const { return false; }
};
inline constexpr std::string_view kNoPeerSender = "no end-to-end sender for app-state requests is installed";
void install_app_state_peer_sender(Client& client, std::shared_ptr<AppStatePeerSender> sender);
[[nodiscard]] std::shared_ptr<AppStatePeerSender> app_state_peer_sender(Client& client);

// The installed sync's outgoing patch; kNoAppStateSync without one. One outgoing patch at a time per client.
[[nodiscard]] zadazi::runtime::Task<std::expected<void, zadazi::base::DynError>> send_app_state_patch(
    Client& client, std::string collection, std::vector<message_schema::SyncdMutation> mutations);
// Encrypts one SET mutation of `index` (its JSON bytes) with the newest app-state sync key and sends it as a
// one-mutation patch of `collection`. Fails before any traffic when no sync key is stored.
[[nodiscard]] zadazi::runtime::Task<std::expected<void, zadazi::base::DynError>> send_app_state_mutation(
    Client& client, std::string collection, std::string index, const message_schema::SyncActionValue& value,
    std::int32_t version);

// Called by the key-share handler once it stored shared app-state keys: wakes every sync waiting for them.
void app_state_keys_stored(Client& client);

// `deadline` on the runtime's clock.
[[nodiscard]] zadazi::runtime::Task<persistence::ResyncOutcome> resync_app_state(
    Client& client, std::vector<persistence::WAPatchName> names, bool flag,
    std::optional<zadazi::runtime::TimePoint> deadline = std::nullopt);

// Starts the sync of the regular collections after `names` for connection `generation` on the client's runtime.
void start_non_critical_sync(Client& client, std::vector<persistence::WAPatchName> names, std::uint64_t generation,
                             bool incomplete);

// Hands one recovery to the worker (starting one when none runs); an unrequested one may be refused.
persistence::SnapshotRecoveryQueue::Offer offer_snapshot_recovery(Client& client, persistence::SnapshotRecovery payload,
                                                                  bool requested);

}  // namespace orvalis::client
