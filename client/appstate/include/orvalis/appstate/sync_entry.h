// The one entry that brings a set of collections up to date: repeats removed, the rest reserved in
// ascending order against other writers (a lapsed scope, a writer that would not let go or an equivalent
// sync each sorted into the outcome), one batched sync over what was reserved, and every guard released on
// every exit. Also the fetch of one collection on its own, page by page, and its run with a key-share
// wait and a back-off while the store is locked.
#pragma once

#include <zadazi/base/dyn_error.h>
#include <zadazi/runtime/runtime.h>

#include <chrono>
#include <expected>
#include <vector>

#include "orvalis/appstate/batch_sync.h"
#include "orvalis/appstate/peer_messenger.h"
#include "orvalis/appstate/writer_registry.h"

namespace orvalis::appstate {

struct SyncEntry {
  AppStateProcessor& processor;
  CollectionWriterRegistry& writers;
  SyncChannel& channel;
  ApplyTarget apply;
};

[[nodiscard]] zadazi::runtime::Task<std::expected<AppStateSyncOutcome, zadazi::base::DynError>> sync_app_state(
    SyncEntry entry, SyncScope scope, std::vector<WAPatchName> collections, bool rebuild, bool wait_for_writers);

inline constexpr std::uint32_t kMaxCollectionBatches = 500;
inline constexpr std::chrono::seconds kCollectionKeyWait{10};

// One collection brought up to date on its own; true when it stopped early without an error (no usable
// connection, the connection changed while the reply was awaited, or the batch limit). The caller holds
// the collection's writer reservation.
[[nodiscard]] zadazi::runtime::Task<std::expected<bool, zadazi::base::DynError>> fetch_app_state_patch_batch(
    BatchSync sync, WAPatchName collection, bool full_sync);

// The fetch again after the first missing key (once, waiting up to 10 seconds for a share unless one was
// received before) and after a locked store (at most 5 back-offs of 150 ms + 200 ms per attempt). A
// deferred fetch asks `follow_up` for a background sync of the collection.
class CollectionFollowUp {
 public:
  virtual ~CollectionFollowUp() = default;
  virtual void spawn_app_state_task(WAPatchName collection) = 0;
};
[[nodiscard]] zadazi::runtime::Task<std::expected<bool, zadazi::base::DynError>> wait_for_app_state_key(
    BatchSync sync, const KeyShareSignal& shares, CollectionFollowUp* follow_up, WAPatchName collection);

}  // namespace orvalis::appstate
