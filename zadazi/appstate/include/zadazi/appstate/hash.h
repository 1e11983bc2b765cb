// The hash update of a patch, the hash of a snapshot and the two MACs that make them authentic: the
// snapshot MAC binds the LT-hash to the version and collection name, the patch MAC binds the patch's
// snapshot MAC and every value MAC to the same. Versions enter both MACs as eight big-endian bytes of
// their low 32 bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zadazi/appstate/hash_state.h"
#include "zadazi/appstate/keys.h"

namespace zadazi::appstate {

// Given an index blob and the mutation's position in its patch: the value MAC the index held before.
using PreviousValueLookup = std::function<std::optional<std::vector<std::uint8_t>>(std::string_view, std::size_t)>;

// Updates `state.hash` for the patch's mutations (operations outside the enumeration already refused; an
// absent one is SET) and returns has_missing_remove.
bool apply_mutations(HashState& state, std::span<const message_schema::SyncdMutation> mutations,
                     const PreviousValueLookup& previous);

struct FoldCounts {
  std::size_t folded = 0;
  std::size_t without_index = 0;
  std::size_t without_value_blob = 0;
};
// Adds the term of the last value of every index; records without a value blob are counted and skipped.
FoldCounts fold_snapshot_records(HashState& state, std::span<const message_schema::SyncdRecord> records);

[[nodiscard]] ValueMac generate_snapshot_mac(const HashState& state, std::string_view collection,
                                             const crypto::Secret<32>& snapshot_mac_key);
[[nodiscard]] ValueMac generate_patch_mac(const message_schema::SyncdPatch& patch, std::string_view collection,
                                          const crypto::Secret<32>& patch_mac_key, std::uint64_t version);
// `state` is the state after the patch's hash update. Returns diverged: the patch MAC verified but the
// snapshot MAC no longer matches the hash.
[[nodiscard]] std::expected<bool, AppStateError> verify_patch_macs(const message_schema::SyncdPatch& patch,
                                                                   const HashState& state, const MutationKeys& keys,
                                                                   std::string_view collection,
                                                                   bool has_missing_remove);

// The patch processor's lookup: value MACs set earlier in the same patch first, then the stored ones.
class PatchValueLookup {
 public:
  PatchValueLookup(std::span<const message_schema::SyncdMutation> mutations, const PreviousValueMacs& stored);
  std::optional<std::vector<std::uint8_t>> operator()(std::string_view index_blob, std::size_t position);

 private:
  std::span<const message_schema::SyncdMutation> mutations_;
  const PreviousValueMacs& stored_;
  std::map<std::string, std::vector<std::uint8_t>, std::less<>> set_in_patch_;
};

// The outgoing builder's lookup: the stored value MAC of a 32-byte index blob, nothing else.
[[nodiscard]] PreviousValueLookup stored_value_lookup(const PreviousValueMacs& stored);

[[nodiscard]] std::uint64_t patch_version(const message_schema::SyncdPatch& patch) noexcept;
[[nodiscard]] std::uint64_t snapshot_version(const message_schema::SyncdSnapshot& snapshot) noexcept;
[[nodiscard]] bool is_remove(const message_schema::SyncdMutation& mutation) noexcept;
[[nodiscard]] std::string hex_tail(const HashState& state);

}  // namespace zadazi::appstate
