#include "zadazi/appstate/processor.h"

#include <platform/log/log.h>

#include <algorithm>
#include <limits>
#include <set>

namespace zadazi::appstate {
namespace {

constexpr std::string_view kProcessorLog = "zadazi_appstate::processor";
using ErrorKind = AppStateError::Kind;

bool operation_known(const message_schema::SyncdMutation& m) {
  return !m.operation || *m.operation == static_cast<std::int32_t>(SyncdOperation::SET) ||
         *m.operation == static_cast<std::int32_t>(SyncdOperation::REMOVE);
}

SyncdOperation operation_of(const message_schema::SyncdMutation& m) {
  return is_remove(m) ? SyncdOperation::REMOVE : SyncdOperation::SET;
}

const std::optional<std::string>& key_id_of(const message_schema::SyncdRecord& record) {
  return record.key_id.value_or_default().id;
}

std::expected<DecodedRecord, AppStateError> decode_with_own_key(SyncdOperation operation,
                                                                const message_schema::SyncdRecord& record,
                                                                const MutationKeyMap& keys, bool validate_macs) {
  const auto& key_id = key_id_of(record);
  if (!key_id) return std::unexpected(ErrorKind::MissingKeyId);
  auto record_keys = lookup_mutation_keys(keys, *key_id);
  if (!record_keys) return std::unexpected(record_keys.error());
  return decode_mutation_record(operation, record, **record_keys, bytes_of(*key_id), validate_macs);
}

std::string key_probe(const message_schema::SyncdSnapshot& snapshot, const MutationKeys& keys) {
  const auto& own = snapshot.key_id.value_or_default().id;
  for (const auto& record : snapshot.records) {
    if (key_id_of(record) != own) continue;
    auto decoded = decode_mutation_record(SyncdOperation::SET, record, keys, bytes_of(*own), true);
    if (decoded) return "the snapshot's key decodes its own record";
    return "the snapshot's key failed on its own record: " + decoded.error().message();
  }
  return "inconclusive: no record is keyed with the snapshot's own key id";
}

}  // namespace

bool is_empty(const HashState& state) noexcept {
  return state.version == 0 && std::all_of(state.hash.begin(), state.hash.end(), [](auto b) { return b == 0; });
}

std::expected<void, AppStateError> check_duplicate_indexes(std::span<const message_schema::SyncdMutation> mutations) {
  std::set<std::string_view> sets;
  std::set<std::string_view> removes;
  for (const auto& m : mutations) {
    if (!m.record || !m.record->index || !m.record->index->blob) continue;
    if (!operation_known(m)) return std::unexpected(AppStateError::unsupported_syncd_operation(*m.operation));
    auto& list = is_remove(m) ? removes : sets;
    if (!list.insert(*m.record->index->blob).second) return std::unexpected(ErrorKind::DuplicateIndexInPatch);
  }
  return {};
}

std::vector<const message_schema::SyncdRecord*> last_record_per_index(
    std::span<const message_schema::SyncdRecord> records) {
  std::vector<const message_schema::SyncdRecord*> kept;
  std::set<std::string_view> seen;
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    if (!it->value || !it->value->blob) continue;
    const auto& index = it->index.value_or_default().blob;
    if (seen.insert(index ? std::string_view(*index) : std::string_view()).second) kept.push_back(&*it);
  }
  std::reverse(kept.begin(), kept.end());
  return kept;
}

std::expected<ProcessedPatch, AppStateError> process_patch(message_schema::SyncdPatch patch, HashState state,
                                                           const MutationKeyMap& keys,
                                                           const PreviousValueMacs& previous, bool validate_macs,
                                                           std::string_view collection, bool mark_bootstrapped) {
  const std::uint64_t version = patch_version(patch);
  const std::uint64_t expected =
      state.version == std::numeric_limits<std::uint64_t>::max() ? state.version : state.version + 1;
  if (version != expected && !is_empty(state)) {
    return std::unexpected(AppStateError::patch_version_mismatch(expected, version));
  }
  for (const auto& m : patch.mutations) {
    if (!operation_known(m)) return std::unexpected(AppStateError::unsupported_syncd_operation(*m.operation));
  }
  const auto& patch_key_id = patch.key_id.value_or_default().id;
  if (validate_macs) {
    if (!patch_key_id || patch_key_id->empty()) return std::unexpected(ErrorKind::MissingKeyId);
    if (!patch.patch_mac) return std::unexpected(ErrorKind::PatchMACMismatch);
    if (!patch.snapshot_mac) return std::unexpected(ErrorKind::PatchSnapshotMACMismatch);
  }
  state.version = version;
  PatchValueLookup lookup(patch.mutations, previous);
  const bool has_missing_remove =
      apply_mutations(state, patch.mutations,
                      [&lookup](std::string_view index, std::size_t position) { return lookup(index, position); });
  platform::log::debug(kProcessorLog, "Patch {} v{}: {} mutations, ltHash ends with ...{}, hasMissingRemove={}",
                       collection, version, patch.mutations.size(), hex_tail(state), has_missing_remove);
  if (validate_macs) {
    auto patch_keys = lookup_mutation_keys(keys, *patch_key_id);
    if (!patch_keys) return std::unexpected(patch_keys.error());
    auto diverged = verify_patch_macs(patch, state, **patch_keys, collection, has_missing_remove);
    if (!diverged) return std::unexpected(diverged.error());
    if (*diverged && !state.mac_mismatch_fatal) {
      platform::log::warn(kProcessorLog,
                          "Collection {} ltHash diverged at v{}: the patch is authentic (patchMac valid) but its "
                          "snapshotMac cannot match again. Applying it and skipping the aggregate comparison from "
                          "here, as WA Web does.",
                          collection, version);
      state.mac_mismatch_fatal = true;
    }
    if (auto unique = check_duplicate_indexes(patch.mutations); !unique) return std::unexpected(unique.error());
  }

  ProcessedPatch out;
  out.mutations.reserve(patch.mutations.size());
  for (const auto& m : patch.mutations) {
    if (!m.record) continue;
    const auto operation = operation_of(m);
    auto decoded = decode_with_own_key(operation, *m.record, keys, validate_macs);
    if (!decoded) return std::unexpected(decoded.error());
    if (operation == SyncdOperation::REMOVE) {
      out.index_macs_to_delete.push_back(decoded->index_mac);
    } else {
      out.value_macs_to_store.push_back({decoded->index_mac, decoded->value_mac});
    }
    out.mutations.push_back(std::move(decoded->mutation));
  }
  platform::log::debug(kProcessorLog, "Decoded {} v{}: {} mutations", collection, version, out.mutations.size());
  state.bootstrapped = state.bootstrapped || mark_bootstrapped;
  out.snapshot_resync_needed = state.mac_mismatch_fatal;
  out.state = std::move(state);
  out.patch = std::move(patch);
  return out;
}

std::expected<ProcessedSnapshot, AppStateError> process_snapshot(message_schema::SyncdSnapshot snapshot,
                                                                 const MutationKeyMap& keys, bool validate_macs,
                                                                 std::string_view collection) {
  HashState state;
  state.version = snapshot_version(snapshot);
  const auto counts = fold_snapshot_records(state, snapshot.records);
  if (counts.without_value_blob > 0) {
    platform::log::warn(kProcessorLog, "Snapshot {} v{} carries {} record(s) with no value blob; refusing it",
                        collection, state.version, counts.without_value_blob);
    return std::unexpected(ErrorKind::MissingValueBlob);
  }
  platform::log::debug(kProcessorLog, "Snapshot {} v{}: {} records, ltHash ends with ...{}", collection, state.version,
                       snapshot.records.size(), hex_tail(state));
  if (validate_macs) {
    const auto& key_id = snapshot.key_id.value_or_default().id;
    if (!key_id || !snapshot.mac) {
      platform::log::warn(kProcessorLog,
                          "Snapshot {} v{} carries no {}; refusing it rather than accepting unverified records",
                          collection, state.version, !snapshot.mac ? "MAC" : "key id");
      return std::unexpected(ErrorKind::SnapshotMACMissing);
    }
    auto snapshot_keys = lookup_mutation_keys(keys, *key_id);
    if (!snapshot_keys) return std::unexpected(snapshot_keys.error());
    const auto mac = generate_snapshot_mac(state, collection, (*snapshot_keys)->snapshot_mac_key);
    if (snapshot.mac->size() == mac.size() && crypto::constant_time_equal(mac, bytes_of(*snapshot.mac))) {
      platform::log::trace(kProcessorLog, "Snapshot {} v{} MAC validated", collection, state.version);
    } else {
      platform::log::warn(kProcessorLog, "Snapshot {} v{} MAC mismatch over {} records", collection, state.version,
                          snapshot.records.size());
      if (platform::log::level_admitted(platform::log::Level::Debug)) {
        platform::log::debug(kProcessorLog,
                             "Snapshot {} v{} MAC mismatch: ltHash=...{}, the fold folded {} of {} records ({} "
                             "carrying no index), key probe says {}",
                             collection, state.version, hex_tail(state), counts.folded, snapshot.records.size(),
                             counts.without_index, key_probe(snapshot, **snapshot_keys));
      }
      return std::unexpected(ErrorKind::SnapshotMACMismatch);
    }
  }
  ProcessedSnapshot out;
  const auto records = last_record_per_index(snapshot.records);
  out.mutations.reserve(records.size());
  out.value_macs_to_store.reserve(records.size());
  for (const auto* record : records) {
    auto decoded = decode_with_own_key(SyncdOperation::SET, *record, keys, validate_macs);
    if (!decoded) return std::unexpected(decoded.error());
    out.value_macs_to_store.push_back({decoded->index_mac, decoded->value_mac});
    out.mutations.push_back(std::move(decoded->mutation));
  }
  platform::log::debug(kProcessorLog, "Decoded {} v{} snapshot: {} mutations", collection, state.version,
                       out.mutations.size());
  out.state_copy = state;
  out.state = std::move(state);
  out.snapshot = std::move(snapshot);
  return out;
}

message_schema::SyncdPatch merge_patch_result(ProcessedPatch result, HashState& working, HashState& committed,
                                              std::vector<Mutation>& mutations) {
  working = std::move(result.state);
  committed = working;
  mutations.insert(mutations.end(), std::make_move_iterator(result.mutations.begin()),
                   std::make_move_iterator(result.mutations.end()));
  return std::move(result.patch);
}

}  // namespace zadazi::appstate
