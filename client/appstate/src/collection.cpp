#include "orvalis/appstate/collection.h"

#include <platform/log/log.h>
#include <zadazi/appstate/errors.h>
#include <zadazi/appstate/hash.h>
#include <zadazi/appstate/processor.h>
#include <zadazi/runtime/blocking.h>

#include <algorithm>

namespace orvalis::appstate {

using zadazi::base::DynError;
using zadazi::runtime::Task;
namespace za = zadazi::appstate;

namespace {

constexpr std::string_view kCollectionLog = "zadazi::appstate_sync";

store::Bytes copy_bytes(std::string_view s) { return store::Bytes::copy_from(s); }
std::string text_of(const store::Bytes& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

std::vector<store::MutationMac> to_store_macs(const std::vector<za::IndexValueMac>& macs) {
  std::vector<store::MutationMac> out;
  out.reserve(macs.size());
  for (const auto& m : macs) {
    out.push_back({copy_bytes(m.index_mac), store::Bytes::copy_from(std::span<const std::uint8_t>(m.value_mac))});
  }
  return out;
}

// The distinct index MACs of a patch's mutations, sorted.
std::vector<store::Bytes> sorted_unique_index_macs(const message_schema::SyncdPatch& patch) {
  std::vector<std::string_view> macs;
  for (const auto& m : patch.mutations) {
    if (m.record && m.record->index && m.record->index->blob) macs.emplace_back(*m.record->index->blob);
  }
  std::sort(macs.begin(), macs.end());
  macs.erase(std::unique(macs.begin(), macs.end()), macs.end());
  std::vector<store::Bytes> out;
  out.reserve(macs.size());
  for (auto m : macs) out.push_back(copy_bytes(m));
  return out;
}

bool hash_is_zero(const za::HashState& state) {
  return std::all_of(state.hash.begin(), state.hash.end(), [](auto b) { return b == 0; });
}

// A failure from the patches on: what was committed travels with it.
DynError committed_or_plain(std::vector<Mutation>& mutations, const za::HashState& committed, za::WAPatchName name,
                            DynError failure) {
  if (mutations.empty()) return failure;
  return DynError(za::CommittedMutationsError{std::move(mutations), committed, name, std::move(failure)});
}

template <typename T>
std::expected<T, DynError> from_blocking(
    std::expected<std::expected<T, za::AppStateError>, zadazi::runtime::RuntimeError> r) {
  if (!r) return std::unexpected(zadazi::base::make_error(std::string(zadazi::runtime::message(r.error()))));
  if (!*r) return std::unexpected(DynError(std::move(*r).error()));
  return std::move(**r);
}

}  // namespace

za::HashState from_store(const store::HashState& state) {
  za::HashState out;
  out.version = state.version;
  out.hash = state.hash;
  for (const auto& [index, value] : state.index_value_map) {
    out.index_value_map.emplace(index, std::vector<std::uint8_t>(value.data(), value.data() + value.size()));
  }
  out.mac_mismatch_fatal = state.mac_mismatch_fatal;
  out.bootstrapped = state.bootstrapped;
  return out;
}

store::HashState to_store(const za::HashState& state) {
  store::HashState out;
  out.version = state.version;
  out.hash = state.hash;
  for (const auto& [index, value] : state.index_value_map) {
    out.index_value_map.emplace(index, store::Bytes::copy_from(std::span<const std::uint8_t>(value)));
  }
  out.mac_mismatch_fatal = state.mac_mismatch_fatal;
  out.bootstrapped = state.bootstrapped;
  return out;
}

Task<CollectionOutcome> process_collection_reply(AppStateProcessor& processor, CollectionSyncResult result,
                                                 std::optional<DynError> earlier, bool validate_macs) {
  if (earlier) co_return std::unexpected(std::move(*earlier));
  if (result.outcome) {
    const auto name = za::collection_name(result.name).value_or("");
    auto stored = co_await processor.store().get_app_state_version(name);
    if (!stored) co_return std::unexpected(DynError(std::move(stored).error()));
    ProcessedCollection out;
    if (*stored) out.state = from_store(**stored);
    out.result = std::move(result);
    co_return out;
  }
  co_return co_await process_app_state_patches(processor, std::move(result), validate_macs);
}

Task<CollectionOutcome> process_app_state_patches(AppStateProcessor& processor, CollectionSyncResult result,
                                                  bool validate_macs) {
  const auto& store = processor.store();
  const std::string name(za::collection_name(result.name).value_or(""));
  if (name.empty()) co_return std::unexpected(zadazi::base::make_error("cannot process the Unknown collection"));

  // 1-2: the keys every record may need; a key the store lacks stays absent, and a record that needs it fails.
  const auto key_ids = za::collect_key_ids(result.snapshot ? &*result.snapshot : nullptr, result.patches);
  auto keys = std::make_shared<za::MutationKeyMap>();
  for (const auto& id : key_ids) {
    auto found = co_await processor.get_mutation_keys(id);
    if (found) {
      keys->emplace(id, std::move(*found));
    } else if (found.error().kind() != KeyStoreError::Kind::KeyNotFound) {
      co_return std::unexpected(zadazi::base::make_error(found.error().message()));
    }
  }
  std::shared_ptr<const za::MutationKeyMap> shared_keys = keys;

  // 3: the stored state.
  auto stored = co_await store.get_app_state_version(name);
  if (!stored) co_return std::unexpected(DynError(std::move(stored).error()));
  za::HashState working = *stored ? from_store(**stored) : za::HashState{};
  za::HashState committed = working;
  std::vector<Mutation> mutations;

  // 4-5: an inline snapshot newer than the stored state replaces it.
  if (result.snapshot) {
    const auto incoming = za::snapshot_version(*result.snapshot);
    if (working.version == 0 || incoming > working.version) {
      auto snapshot = std::move(*result.snapshot);
      result.snapshot.reset();
      // Named, not temporaries inside the co_await: g++ 12 destroys such captures twice.
      auto job = [snapshot = std::move(snapshot), shared_keys, validate_macs, name]() mutable {
        return za::process_snapshot(std::move(snapshot), *shared_keys, validate_macs, name);
      };
      auto task = zadazi::runtime::run_blocking(processor.runtime(), std::move(job));
      auto done = from_blocking(co_await std::move(task));
      if (!done) co_return std::unexpected(std::move(done).error());
      result.snapshot = std::move(done->snapshot);
      working = std::move(done->state);
      if (auto cleared = co_await store.clear_mutation_macs(name); !cleared) {
        co_return std::unexpected(DynError(std::move(cleared).error()));
      }
      if (!done->value_macs_to_store.empty()) {
        const auto macs = to_store_macs(done->value_macs_to_store);
        if (auto put = co_await store.put_app_state_mutation_macs(name, working.version, macs); !put) {
          co_return std::unexpected(DynError(std::move(put).error()));
        }
      }
      if (!result.has_more_patches) working.bootstrapped = true;
      if (auto side = co_await processor.apply_mutation_side_effects(done->mutations); !side) {
        co_return std::unexpected(std::move(side).error());
      }
      if (auto set = co_await store.set_app_state_version(name, to_store(working)); !set) {
        co_return std::unexpected(DynError(std::move(set).error()));
      }
      mutations = std::move(done->mutations);
      committed = working;
    } else {
      platform::log::warn(kCollectionLog, "Skipping stale snapshot for {}: incoming v{} <= persisted v{}", name,
                          incoming, working.version);
    }
  }

  // 6: an empty state can only take the genesis patch.
  if (working.version == 0 && hash_is_zero(working)) {
    if (!result.patches.empty() && za::patch_version(result.patches.front()) != 1) {
      platform::log::warn(kCollectionLog,
                          "Collection {} has empty ltHash and a non-genesis first patch v{} without a snapshot; "
                          "will refetch",
                          name, za::patch_version(result.patches.front()));
      result.outcome = client::PatchSyncError{client::PatchSyncError::Kind::Retry, false, 0, "empty lthash"};
      co_return ProcessedCollection{std::move(mutations), std::move(working), std::move(result), false};
    }
    if (auto cleared = co_await store.clear_mutation_macs(name); !cleared) {
      co_return std::unexpected(
          committed_or_plain(mutations, committed, result.name, DynError(std::move(cleared).error())));
    }
  }

  // 7: patch by patch, each committed before the next is looked at.
  auto patches = std::move(result.patches);
  result.patches.clear();
  std::vector<message_schema::SyncdPatch> applied;
  applied.reserve(patches.size());
  bool resync = false;
  const bool had_patches = !patches.empty();
  for (auto& patch : patches) {
    const auto index_macs = sorted_unique_index_macs(patch);
    auto previous_stored = co_await store.get_app_state_mutation_macs(name, index_macs);
    if (!previous_stored) {
      co_return std::unexpected(
          committed_or_plain(mutations, committed, result.name, DynError(std::move(previous_stored).error())));
    }
    za::PreviousValueMacs previous;
    for (const auto& [index, value] : *previous_stored) {
      previous.emplace(text_of(index), std::vector<std::uint8_t>(value.data(), value.data() + value.size()));
    }
    auto job = [patch = std::move(patch), state = working, shared_keys, previous = std::move(previous), validate_macs,
                name]() mutable {
      return za::process_patch(std::move(patch), std::move(state), *shared_keys, previous, validate_macs, name, false);
    };
    auto task = zadazi::runtime::run_blocking(processor.runtime(), std::move(job));
    auto done_raw = co_await std::move(task);
    if (!done_raw) {
      co_return std::unexpected(
          committed_or_plain(mutations, committed, result.name,
                             zadazi::base::make_error(std::string(zadazi::runtime::message(done_raw.error())))));
    }
    if (!*done_raw) {
      // A patch's processor failure keeps only its message.
      co_return std::unexpected(
          committed_or_plain(mutations, committed, result.name, zadazi::base::make_error(done_raw->error().message())));
    }
    auto done = std::move(**done_raw);
    if (!result.has_more_patches) done.state.bootstrapped = true;
    if (auto side = co_await processor.apply_mutation_side_effects(done.mutations); !side) {
      co_return std::unexpected(committed_or_plain(mutations, committed, result.name, std::move(side).error()));
    }
    std::vector<store::Bytes> removed;
    removed.reserve(done.index_macs_to_delete.size());
    for (const auto& r : done.index_macs_to_delete) removed.push_back(copy_bytes(r));
    const auto added = to_store_macs(done.value_macs_to_store);
    if (auto put = co_await store.commit_app_state_patch(name, to_store(done.state), removed, added); !put) {
      co_return std::unexpected(
          committed_or_plain(mutations, committed, result.name, DynError(std::move(put).error())));
    }
    resync = resync || done.snapshot_resync_needed;
    applied.push_back(za::merge_patch_result(std::move(done), working, committed, mutations));
  }
  result.patches = std::move(applied);

  // 8: without patches, a settled collection is marked bootstrapped once.
  if (!had_patches) {
    bool save = false;
    if (result.snapshot) {
      if (!result.has_more_patches) working.bootstrapped = true;
      save = true;
    } else if (!result.has_more_patches && !result.snapshot_reference && !result.outcome && !working.bootstrapped) {
      working.bootstrapped = true;
      save = true;
    }
    if (save) {
      if (auto set = co_await store.set_app_state_version(name, to_store(working)); !set) {
        co_return std::unexpected(
            committed_or_plain(mutations, committed, result.name, DynError(std::move(set).error())));
      }
    }
  }
  co_return ProcessedCollection{std::move(mutations), std::move(working), std::move(result), resync};
}

}  // namespace orvalis::appstate
