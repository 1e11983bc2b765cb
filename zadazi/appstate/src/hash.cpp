#include "zadazi/appstate/hash.h"

#include <fmt/format.h>
#include <platform/log/log.h>
#include <zadazi/crypto/digest.h>

#include <algorithm>

#include "zadazi/appstate/lthash.h"

namespace zadazi::appstate {
namespace {

constexpr std::string_view kHashLog = "zadazi_appstate::hash";

std::array<std::uint8_t, 8> version_field(std::uint64_t version) {
  if (version > 0xFFFFFFFFULL) {
    platform::log::warn(kHashLog,
                        "app-state version {} exceeds 2^32-1; WA Web's to64BitNetworkOrder truncates it to {} for the "
                        "MAC, making this version indistinguishable from that one",
                        version, version & 0xFFFFFFFFULL);
  }
  const auto low = static_cast<std::uint32_t>(version);
  return {0,
          0,
          0,
          0,
          static_cast<std::uint8_t>(low >> 24),
          static_cast<std::uint8_t>(low >> 16),
          static_cast<std::uint8_t>(low >> 8),
          static_cast<std::uint8_t>(low)};
}

std::string hex(ByteView bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) fmt::format_to(std::back_inserter(out), "{:02x}", b);
  return out;
}

const std::optional<std::string>& index_blob(const message_schema::SyncdRecord& record) {
  return record.index.value_or_default().blob;
}
const std::optional<std::string>& value_blob(const message_schema::SyncdRecord& record) {
  return record.value.value_or_default().blob;
}

bool mac_equal(ByteView computed, const std::string& stated) {
  return computed.size() == stated.size() && crypto::constant_time_equal(computed, bytes_of(stated));
}

}  // namespace

std::uint64_t patch_version(const message_schema::SyncdPatch& patch) noexcept {
  return patch.version ? patch.version->version.value_or(0) : 0;
}
std::uint64_t snapshot_version(const message_schema::SyncdSnapshot& snapshot) noexcept {
  return snapshot.version ? snapshot.version->version.value_or(0) : 0;
}
bool is_remove(const message_schema::SyncdMutation& mutation) noexcept {
  return mutation.operation == static_cast<std::int32_t>(SyncdOperation::REMOVE);
}
std::string hex_tail(const HashState& state) { return hex(ByteView(state.hash).last(8)); }

bool apply_mutations(HashState& state, std::span<const message_schema::SyncdMutation> mutations,
                     const PreviousValueLookup& previous) {
  std::vector<std::string_view> removed;
  const bool all_indexed = std::all_of(mutations.begin(), mutations.end(),
                                       [](const auto& m) { return m.record && index_blob(*m.record).has_value(); });
  if (all_indexed) {
    for (const auto& m : mutations) {
      if (is_remove(m)) removed.push_back(*index_blob(*m.record));
    }
  }
  std::vector<std::vector<std::uint8_t>> subtract;
  std::vector<ByteView> add;
  subtract.reserve(mutations.size());
  add.reserve(mutations.size());
  bool has_missing_remove = false;
  for (std::size_t i = 0; i < mutations.size(); ++i) {
    const auto& m = mutations[i];
    if (!m.record) continue;
    const auto& index = index_blob(*m.record);
    if (!is_remove(m)) {
      if (const auto& blob = value_blob(*m.record)) add.push_back(trailing_value_mac(bytes_of(*blob)));
      if (!index || std::find(removed.begin(), removed.end(), std::string_view(*index)) != removed.end()) continue;
      if (auto old = previous(*index, i)) subtract.push_back(std::move(*old));
    } else {
      if (!index) continue;
      if (auto old = previous(*index, i)) {
        subtract.push_back(std::move(*old));
      } else {
        has_missing_remove = true;
        platform::log::trace(kHashLog, "REMOVE mutation missing previous value (hasMissingRemove=true)");
      }
    }
  }
  for (const auto& mac : subtract) lthash_apply(state.hash, mac, LtHashDirection::Subtract);
  for (const auto mac : add) lthash_apply(state.hash, mac, LtHashDirection::Add);
  return has_missing_remove;
}

FoldCounts fold_snapshot_records(HashState& state, std::span<const message_schema::SyncdRecord> records) {
  FoldCounts counts;
  struct Pair {
    std::string_view index;
    ByteView value;
  };
  std::vector<Pair> pairs;
  pairs.reserve(records.size());
  for (const auto& record : records) {
    const auto& blob = value_blob(record);
    if (!blob) {
      ++counts.without_value_blob;
      continue;
    }
    const auto& index = index_blob(record);
    const std::string_view index_mac = index ? std::string_view(*index) : std::string_view();
    if (index_mac.empty()) ++counts.without_index;
    pairs.push_back({index_mac, trailing_value_mac(bytes_of(*blob))});
  }
  std::vector<Pair> kept;
  if (pairs.size() <= 64) {
    for (auto it = pairs.rbegin(); it != pairs.rend(); ++it) {
      const bool seen = std::any_of(kept.begin(), kept.end(), [&](const Pair& p) { return p.index == it->index; });
      if (!seen) kept.push_back(*it);
    }
  } else {
    std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) { return a.index < b.index; });
    for (auto it = pairs.begin(); it != pairs.end();) {
      const auto last =
          std::upper_bound(it, pairs.end(), *it, [](const Pair& a, const Pair& b) { return a.index < b.index; });
      kept.push_back(*(last - 1));
      it = last;
    }
  }
  for (const auto& pair : kept) lthash_apply(state.hash, pair.value, LtHashDirection::Add);
  counts.folded = kept.size();
  return counts;
}

ValueMac generate_snapshot_mac(const HashState& state, std::string_view collection,
                               const crypto::Secret<32>& snapshot_mac_key) {
  const auto version = version_field(state.version);
  return crypto::hmac_sha256_concat(snapshot_mac_key.view(), {ByteView(state.hash), version, bytes_of(collection)});
}

ValueMac generate_patch_mac(const message_schema::SyncdPatch& patch, std::string_view collection,
                            const crypto::Secret<32>& patch_mac_key, std::uint64_t version) {
  auto mac = crypto::Hmac::sha256(patch_mac_key.view());
  if (patch.snapshot_mac) mac.update(bytes_of(*patch.snapshot_mac));
  for (const auto& m : patch.mutations) {
    if (!m.record) continue;
    if (const auto& blob = value_blob(*m.record)) mac.update(trailing_value_mac(bytes_of(*blob)));
  }
  mac.update(version_field(version));
  mac.update(bytes_of(collection));
  return mac.finalize();
}

std::expected<bool, AppStateError> verify_patch_macs(const message_schema::SyncdPatch& patch, const HashState& state,
                                                     const MutationKeys& keys, std::string_view collection,
                                                     bool has_missing_remove) {
  if (!patch.patch_mac) return std::unexpected(AppStateError::Kind::PatchMACMismatch);
  const auto patch_mac = generate_patch_mac(patch, collection, keys.patch_mac_key, patch_version(patch));
  if (!mac_equal(patch_mac, *patch.patch_mac)) {
    platform::log::debug(kHashLog, "Patch {} v{} patchMAC MISMATCH, hasMissingRemove={}", collection, state.version,
                         has_missing_remove);
    return std::unexpected(AppStateError::Kind::PatchMACMismatch);
  }
  if (!patch.snapshot_mac) return std::unexpected(AppStateError::Kind::PatchSnapshotMACMismatch);
  if (state.mac_mismatch_fatal) return false;
  const auto snapshot_mac = generate_snapshot_mac(state, collection, keys.snapshot_mac_key);
  platform::log::trace(kHashLog, "Patch {} v{} snapshotMAC: computed={}, expected={}", collection, state.version,
                       hex(snapshot_mac), hex(bytes_of(*patch.snapshot_mac)));
  if (mac_equal(snapshot_mac, *patch.snapshot_mac)) return false;
  platform::log::debug(kHashLog, "Patch {} v{} snapshotMAC MISMATCH! ltHash=...{}, hasMissingRemove={}", collection,
                       state.version, hex_tail(state), has_missing_remove);
  return true;
}

PatchValueLookup::PatchValueLookup(std::span<const message_schema::SyncdMutation> mutations,
                                   const PreviousValueMacs& stored)
    : mutations_(mutations), stored_(stored) {}

std::optional<std::vector<std::uint8_t>> PatchValueLookup::operator()(std::string_view index_blob_bytes,
                                                                      std::size_t position) {
  const auto& m = mutations_[position];
  std::optional<std::vector<std::uint8_t>> answer;
  if (const auto found = set_in_patch_.find(index_blob_bytes); !is_remove(m) && found != set_in_patch_.end()) {
    answer = found->second;
  } else if (index_blob_bytes.size() == 32) {
    if (const auto stored = stored_.find(index_blob_bytes); stored != stored_.end()) answer = stored->second;
  }
  if (!is_remove(m) && m.record) {
    if (const auto& blob = value_blob(*m.record)) {
      const auto mac = trailing_value_mac(bytes_of(*blob));
      set_in_patch_.insert_or_assign(std::string(index_blob_bytes), std::vector<std::uint8_t>(mac.begin(), mac.end()));
    }
  }
  return answer;
}

PreviousValueLookup stored_value_lookup(const PreviousValueMacs& stored) {
  return [&stored](std::string_view index, std::size_t) -> std::optional<std::vector<std::uint8_t>> {
    if (index.size() != 32) return std::nullopt;
    const auto found = stored.find(index);
    if (found == stored.end()) return std::nullopt;
    return found->second;
  };
}

}  // namespace zadazi::appstate
