// The patch and snapshot processor: pure computations over owned inputs and read-only keys that turn one
// patch or snapshot of a collection into verified, decrypted mutations and a new hash state. They touch no
// store and no network; on failure the inputs are dropped and nothing is partly applied.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zadazi/appstate/hash.h"
#include "zadazi/appstate/hash_state.h"
#include "zadazi/appstate/keys.h"

namespace zadazi::appstate {

struct IndexValueMac {
  std::string index_mac;
  ValueMac value_mac{};
};

struct ProcessedPatch {
  message_schema::SyncdPatch patch;
  std::vector<Mutation> mutations;
  std::vector<IndexValueMac> value_macs_to_store;
  std::vector<std::string> index_macs_to_delete;
  HashState state;
  // The hash can no longer be checked against the snapshot MACs of this collection's patches: the patches
  // are still applied, but the collection wants a snapshot that rebuilds (and so re-verifies) its state.
  bool snapshot_resync_needed = false;
};

struct ProcessedSnapshot {
  message_schema::SyncdSnapshot snapshot;
  std::vector<Mutation> mutations;
  std::vector<IndexValueMac> value_macs_to_store;
  HashState state;
  HashState state_copy;
};

[[nodiscard]] std::expected<ProcessedPatch, AppStateError> process_patch(
    message_schema::SyncdPatch patch, HashState state, const MutationKeyMap& keys, const PreviousValueMacs& previous,
    bool validate_macs, std::string_view collection, bool mark_bootstrapped);
[[nodiscard]] std::expected<ProcessedSnapshot, AppStateError> process_snapshot(message_schema::SyncdSnapshot snapshot,
                                                                               const MutationKeyMap& keys,
                                                                               bool validate_macs,
                                                                               std::string_view collection);

// Moves the result's state into `working`, copies it into `committed`, appends its mutations and returns the
// patch. The caller stores the MAC lists first.
message_schema::SyncdPatch merge_patch_result(ProcessedPatch result, HashState& working, HashState& committed,
                                              std::vector<Mutation>& mutations);

[[nodiscard]] std::expected<void, AppStateError> check_duplicate_indexes(
    std::span<const message_schema::SyncdMutation> mutations);
// The last record of each index (records without a value blob skipped), in record order.
[[nodiscard]] std::vector<const message_schema::SyncdRecord*> last_record_per_index(
    std::span<const message_schema::SyncdRecord> records);

[[nodiscard]] bool is_empty(const HashState& state) noexcept;

}  // namespace zadazi::appstate
