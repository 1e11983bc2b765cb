#include "zadazi/appstate/recovery.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "message_schema/sync_action.schema.h"

namespace zadazi::appstate {

std::expected<DecodedRecovery, std::string> decode_recovery_records(std::vector<RecoveryRecord> records,
                                                                    const MutationKeyMap& keys,
                                                                    std::string_view collection) {
  std::vector<bool> kept(records.size(), true);
  std::set<std::pair<std::string_view, std::string_view>> seen;
  for (std::size_t i = records.size(); i-- > 0;) {
    const auto& r = records[i];
    if (!r.key_id || !r.payload || !r.payload->index) continue;
    if (!seen.emplace(*r.payload->index, *r.key_id).second) kept[i] = false;
  }
  DecodedRecovery out;
  out.mutations.reserve(records.size());
  out.macs.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (!kept[i]) continue;
    auto& r = records[i];
    if (!r.payload) return std::unexpected(fmt::format("recovery record {} of {} carries no value", i, collection));
    if (!r.payload->value) {
      return std::unexpected(fmt::format("recovery record {} of {} carries no action value", i, collection));
    }
    if (!r.key_id) return std::unexpected(fmt::format("recovery record {} of {} carries no key id", i, collection));
    if (!r.value_mac) return std::unexpected(fmt::format("recovery record {} of {} carries no MAC", i, collection));
    if (r.value_mac->size() != 32) {
      return std::unexpected(
          fmt::format("recovery record {} of {} carries a {}-byte MAC, not 32", i, collection, r.value_mac->size()));
    }
    if (!r.payload->index)
      return std::unexpected(fmt::format("recovery record {} of {} carries no index", i, collection));
    const auto found = keys.find(*r.key_id);
    if (found == keys.end() || !found->second) {
      return std::unexpected(fmt::format("recovery record {} of {} has no key", i, collection));
    }
    const auto index_mac = compute_index_mac(found->second->index_key, bytes_of(*r.payload->index));
    Mutation m;
    try {
      const auto parsed = nlohmann::json::parse(*r.payload->index);
      if (!parsed.is_array()) {
        return std::unexpected(
            fmt::format("recovery record {} of {} has an unreadable index: not an array", i, collection));
      }
      for (const auto& element : parsed) m.index.push_back(element.get<std::string>());
    } catch (const nlohmann::json::exception& e) {
      return std::unexpected(
          fmt::format("recovery record {} of {} has an unreadable index: {}", i, collection, e.what()));
    }
    if (m.index.empty())
      return std::unexpected(fmt::format("recovery record {} of {} carries an empty index", i, collection));
    IndexValueMac pair;
    pair.index_mac.assign(index_mac.begin(), index_mac.end());
    std::copy(r.value_mac->begin(), r.value_mac->end(), pair.value_mac.begin());
    out.macs.push_back(std::move(pair));
    m.value = std::move(r.payload->value);
    m.operation = SyncdOperation::SET;
    out.mutations.push_back(std::move(m));
  }
  return out;
}

std::expected<void, std::string> verify_recovery_hash(const DecodedRecovery& decoded, ByteView lthash,
                                                      std::string_view collection) {
  LtHash computed{};
  for (const auto& pair : decoded.macs) lthash_apply(computed, pair.value_mac, LtHashDirection::Add);
  if (lthash.size() != computed.size() || !crypto::constant_time_equal(computed, lthash)) {
    return std::unexpected(
        fmt::format("snapshot recovery for {}: its ltHash is not the sum of its records' value MACs", collection));
  }
  return {};
}

}  // namespace zadazi::appstate
