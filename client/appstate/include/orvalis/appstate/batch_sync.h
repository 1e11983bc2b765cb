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
#include <string>
#include <vector>

#include "orvalis/appstate/apply.h"
#include "orvalis/appstate/processor.h"

namespace orvalis::appstate {

using zadazi::appstate::WAPatchName;

inline constexpr std::uint32_t kMaxSyncPasses = 500;
inline constexpr std::chrono::seconds kSyncReplyTimeout{30};

struct SyncOutcome {
  std::vector<WAPatchName> synced;
  std::vector<WAPatchName> retryable;
  std::vector<WAPatchName> fatal;
  bool asked_server = false;
};

struct SyncSendFailure {
  bool connection_lost = false;
  zadazi::base::DynError error;
};

// How the sync reaches the service and the account's other devices.
class SyncChannel {
 public:
  virtual ~SyncChannel() = default;
  // Sends <iq xmlns="w:sync:app:state" type="set"> around `sync` and returns the reply.
  [[nodiscard]] virtual zadazi::runtime::Task<std::expected<zadazi::binary::Node, SyncSendFailure>> send_sync(
      zadazi::binary::Node sync) = 0;
  // Asks the other devices for the keys and waits for a share; false when none came within the wait.
  [[nodiscard]] virtual zadazi::runtime::Task<bool> request_keys_and_wait(std::vector<std::string> key_ids) = 0;
  // Asks the primary device to send the collection back (a snapshot that failed its MAC check, or a hash
  // that no longer meets the server's snapshot MACs).
  virtual void request_snapshot_recovery(WAPatchName collection, std::string reason) = 0;
};

struct BatchSync {
  AppStateProcessor& processor;
  SyncChannel& channel;
  ApplyTarget apply;
};

[[nodiscard]] zadazi::runtime::Task<std::expected<void, zadazi::base::DynError>> fetch_app_state_patches(
    BatchSync sync, std::vector<WAPatchName> batch, SyncOutcome& outcome, bool rebuild);

}  // namespace orvalis::appstate
