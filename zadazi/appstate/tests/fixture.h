// Builders of authentic patches and snapshots for the processor tests.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "message_schema/sync_action.schema.h"
#include "zadazi/appstate/hash.h"
#include "zadazi/appstate/keys.h"
#include "zadazi/appstate/processor.h"

namespace zadazi::appstate::testing {

inline std::vector<std::uint8_t> key_data(std::uint8_t seed) { return std::vector<std::uint8_t>(32, seed); }

struct Collection {
  std::string name = "regular_high";
  std::string key_id = std::string("\x00\x01", 2);
  MutationKeys keys = derive_mutation_keys(key_data(9));
  MutationKeyMap key_map() const {
    MutationKeyMap map;
    map.emplace(key_id, std::make_shared<const MutationKeys>(keys));
    return map;
  }
  std::uint8_t iv_seed = 0;

  message_schema::SyncdMutation mutation(SyncdOperation op, const std::string& index_json, bool pinned = true) {
    message_schema::SyncActionValue value;
    value.timestamp = 1700000000;
    value.pin_action.emplace().pinned = pinned;
    std::array<std::uint8_t, 16> iv{};
    iv.fill(++iv_seed);
    return encode_mutation(op, bytes_of(index_json), value, keys, bytes_of(key_id), iv, 1).mutation;
  }

  // Signs `patch` as the server would: the hash after its mutations over `stored` gives the snapshot MAC.
  void sign(message_schema::SyncdPatch& patch, const HashState& before, const PreviousValueMacs& stored) const {
    HashState after = before;
    after.version = patch_version(patch);
    PatchValueLookup lookup(patch.mutations, stored);
    (void)apply_mutations(after, patch.mutations, [&](std::string_view i, std::size_t p) { return lookup(i, p); });
    const auto snapshot_mac = generate_snapshot_mac(after, name, keys.snapshot_mac_key);
    patch.snapshot_mac = std::string(snapshot_mac.begin(), snapshot_mac.end());
    patch.key_id.emplace().id = key_id;
    const auto mac = generate_patch_mac(patch, name, keys.patch_mac_key, patch_version(patch));
    patch.patch_mac = std::string(mac.begin(), mac.end());
  }

  message_schema::SyncdPatch patch(std::uint64_t version, std::vector<message_schema::SyncdMutation> mutations,
                                   const HashState& before, const PreviousValueMacs& stored = {}) const {
    message_schema::SyncdPatch p;
    p.version.emplace().version = version;
    p.mutations = std::move(mutations);
    sign(p, before, stored);
    return p;
  }

  message_schema::SyncdSnapshot snapshot(std::uint64_t version, std::vector<message_schema::SyncdMutation> sets) const {
    message_schema::SyncdSnapshot s;
    s.version.emplace().version = version;
    for (auto& m : sets) s.records.push_back(std::move(*m.record));
    HashState state;
    state.version = version;
    (void)fold_snapshot_records(state, s.records);
    const auto mac = generate_snapshot_mac(state, name, keys.snapshot_mac_key);
    s.mac = std::string(mac.begin(), mac.end());
    s.key_id.emplace().id = key_id;
    return s;
  }
};

// The stored value MACs after a processed patch or snapshot.
inline void store_macs(PreviousValueMacs& stored, const std::vector<IndexValueMac>& added,
                       const std::vector<std::string>& removed = {}) {
  for (const auto& r : removed) stored.erase(r);
  for (const auto& a : added) stored[a.index_mac] = std::vector<std::uint8_t>(a.value_mac.begin(), a.value_mac.end());
}

}  // namespace zadazi::appstate::testing
