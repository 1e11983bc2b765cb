// The batched sync of app-state collections: one "w:sync:app:state" request for every pending collection,
// each collection of the reply processed and committed, its mutations applied as events, and the
// collections that have more patches asked again in the next pass, at most 500 passes. Every collection of
// the batch ends in exactly one list of the outcome unless the call fails. The caller holds the writer
// reservation of every collection of the batch.
#pragma once

#include <zadazi/appstate/patch_name.h>
#include <zadazi/base/dyn_error.h>
#include <zadazi/binary/node.h>
#include <zadazi/runtime/runtime.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvalis/appstate/apply.h"
#include "orvalis/appstate/external_blobs.h"
#include "orvalis/appstate/processor.h"
#include "orvalis/appstate/writer_registry.h"

namespace orvalis::appstate {

using zadazi::appstate::WAPatchName;

inline constexpr std::uint32_t kMaxSyncPasses = 500;
inline constexpr std::chrono::seconds kSyncReplyTimeout{30};

using SyncOutcome = AppStateSyncOutcome;

struct SyncSendFailure {
  bool connection_lost = false;
  zadazi::base::DynError error;
};

// How the sync reaches the service and the account's other devices.
class SyncChannel : public BlobDownloader {
 public:
  // Sends <iq xmlns="w:sync:app:state" type="set"> around `sync` and returns the reply; none: the
  // info/query's default time limit.
  [[nodiscard]] virtual zadazi::runtime::Task<std::expected<zadazi::binary::Node, SyncSendFailure>> send_sync(
      zadazi::binary::Node sync, std::optional<zadazi::runtime::Duration> timeout) = 0;
  // Asks the other devices for the keys and waits for a share; false when none came within the wait.
  [[nodiscard]] virtual zadazi::runtime::Task<bool> request_keys_and_wait(std::vector<std::string> key_ids,
                                                                          zadazi::runtime::Duration timeout) = 0;
  // Asks for the keys without waiting (`retry_after` apart at the most).
  [[nodiscard]] virtual zadazi::runtime::Task<void> request_app_state_keys(std::vector<std::string> key_ids,
                                                                           zadazi::runtime::Duration retry_after) = 0;
  // Asks the primary device to send the collection back when `error` is a snapshot MAC failure.
  [[nodiscard]] virtual zadazi::runtime::Task<void> request_snapshot_recovery(WAPatchName collection,
                                                                              const zadazi::base::DynError& error) = 0;
  [[nodiscard]] virtual std::uint64_t generation() const = 0;
  // The client has not shut down, allows background work and is logged in on its current connection.
  [[nodiscard]] virtual bool usable_connection() const = 0;
};

struct BatchSync {
  AppStateProcessor& processor;
  SyncChannel& channel;
  ApplyTarget apply;
  SyncScope scope{};
};

inline constexpr std::chrono::seconds kKeyWaitWithoutDeadline{10};
inline constexpr std::size_t kMaxBlobDownloads = 4;
inline constexpr std::chrono::hours kKeyRetryAfterProcessing{24};

// The error that stands for a hash diverging from the server's snapshot MACs when asking for a snapshot.
[[nodiscard]] zadazi::base::DynError snapshot_divergence_error();

[[nodiscard]] zadazi::runtime::Task<std::expected<void, zadazi::base::DynError>> fetch_app_state_patches(
    BatchSync sync, std::vector<WAPatchName> batch, SyncOutcome& outcome, bool rebuild);

}  // namespace orvalis::appstate
