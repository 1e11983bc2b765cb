// Collection processing: one collection of a sync reply verified, decoded and committed to the store
// snapshot by snapshot and patch by patch, its mutations returned in order. The store holds the
// collection's state after every committed step, so a caller that retries resumes from the last one; a
// failure after a commit comes back as a CommittedMutationsError that carries what was committed. The
// caller holds the collection's writer reservation for the whole call.
#pragma once

#include <orvalis/core/app_state_errors.h>
#include <zadazi/appstate/hash_state.h>
#include <zadazi/appstate/mutation.h>
#include <zadazi/appstate/patch_name.h>
#include <zadazi/base/dyn_error.h>
#include <zadazi/runtime/runtime.h>

#include <expected>
#include <optional>
#include <vector>

#include "message_schema/app_state_patch.schema.h"
#include "orvalis/appstate/processor.h"

namespace orvalis::appstate {

// One collection of a sync reply.
struct CollectionSyncResult {
  zadazi::appstate::WAPatchName name = zadazi::appstate::WAPatchName::Unknown;
  message_schema::Box<message_schema::ExternalBlobReference> snapshot_reference;
  std::vector<message_schema::SyncdPatch> patches;
  std::optional<message_schema::SyncdSnapshot> snapshot;
  std::optional<client::PatchSyncError> outcome;
  bool has_more_patches = false;
};

struct ProcessedCollection {
  std::vector<Mutation> mutations;
  zadazi::appstate::HashState state;
  CollectionSyncResult result;
  // The hash diverged from the server's snapshot MACs: the patches were applied, and the collection wants
  // a snapshot that rebuilds its state (cleared by the snapshot's own verification).
  bool snapshot_resync_needed = false;
};

using CollectionOutcome = std::expected<ProcessedCollection, zadazi::base::DynError>;

[[nodiscard]] zadazi::runtime::Task<CollectionOutcome> process_app_state_patches(AppStateProcessor& processor,
                                                                                 CollectionSyncResult result,
                                                                                 bool validate_macs);
// Passes an earlier error through and returns a refused collection's stored state untouched.
[[nodiscard]] zadazi::runtime::Task<CollectionOutcome> process_collection_reply(
    AppStateProcessor& processor, CollectionSyncResult result, std::optional<zadazi::base::DynError> earlier,
    bool validate_macs);

// The stored state of a collection in the processor's form, and back.
[[nodiscard]] zadazi::appstate::HashState from_store(const store::HashState& state);
[[nodiscard]] store::HashState to_store(const zadazi::appstate::HashState& state);

}  // namespace orvalis::appstate
