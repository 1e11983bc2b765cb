#include "zadazi/group_routing/routing_info.h"

#include <algorithm>
#include <numeric>

namespace zadazi::group_routing {
namespace {

// The probe sequence shared by both searches: `key_at(i)` is the text of the i-th element.
template <typename KeyAt>
SearchResult probe(std::size_t n, std::string_view key, KeyAt key_at) noexcept {
  if (n == 0) return {false, 0};
  std::size_t base = 0;
  std::size_t size = n;
  while (size > 1) {
    const std::size_t half = size / 2;
    if (key_at(base + half) <= key) base += half;
    size -= half;
  }
  const std::string_view at = key_at(base);
  if (at == key) return {true, base};
  return {false, at < key ? base + 1 : base};
}

}  // namespace

SearchResult binary_search_str_key(std::span<const LidPnPair> entries, std::string_view key) noexcept {
  return probe(entries.size(), key, [&](std::size_t i) { return entries[i].lid.view(); });
}

std::vector<LidPnPair> sort_lid_pn_pairs(std::vector<LidPnPair> pairs) {
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const LidPnPair& a, const LidPnPair& b) { return a.lid.view() < b.lid.view(); });
  pairs.shrink_to_fit();
  return pairs;
}

std::vector<LidPnPair> collect_lid_pn_pairs(const std::unordered_map<std::string, binary::Jid>& map) {
  std::vector<LidPnPair> pairs;
  pairs.reserve(map.size());
  for (const auto& [lid, pn] : map) pairs.push_back({base::SmallString(lid), pn});
  return sort_lid_pn_pairs(std::move(pairs));
}

std::vector<std::uint32_t> build_pn_index(std::span<const LidPnPair> entries) {
  std::vector<std::uint32_t> positions(entries.size());
  std::iota(positions.begin(), positions.end(), 0U);
  std::stable_sort(positions.begin(), positions.end(), [&](std::uint32_t a, std::uint32_t b) {
    const std::string_view pa = entries[a].pn.user.view(), pb = entries[b].pn.user.view();
    if (pa != pb) return pa < pb;
    return entries[a].lid.view() < entries[b].lid.view();
  });
  std::vector<std::uint32_t> index;
  index.reserve(positions.size());
  for (std::size_t i = 0; i < positions.size(); ++i) {
    const bool last_of_run =
        i + 1 == positions.size() || entries[positions[i]].pn.user.view() != entries[positions[i + 1]].pn.user.view();
    if (last_of_run) index.push_back(positions[i]);
  }
  index.shrink_to_fit();
  return index;
}

const binary::Jid* GroupRoutingInfo::pn_for_lid(std::string_view lid_user) const noexcept {
  const auto r = binary_search_str_key(lid_to_pn_map.entries, lid_user);
  return r.found ? &lid_to_pn_map.entries[r.position].pn : nullptr;
}

SearchResult GroupRoutingInfo::find_by_pn(std::string_view pn_user) const noexcept {
  const auto& map = lid_to_pn_map;
  const auto r =
      probe(map.pn_index.size(), pn_user, [&](std::size_t i) { return map.entries[map.pn_index[i]].pn.user.view(); });
  if (!r.found) return {false, 0};
  return {true, map.pn_index[r.position]};
}

binary::Jid GroupRoutingInfo::to_lid_jid(binary::Jid jid) const {
  if (jid.server != binary::JidServer::Pn) return jid;
  const auto r = find_by_pn(jid.user.view());
  if (!r.found) return jid;
  return binary::Jid(lid_to_pn_map.entries[r.position].lid.view(), binary::JidServer::Lid, 0, jid.device, 0);
}

void GroupRoutingInfo::replace_lid_pn_map(std::vector<LidPnPair> pairs) {
  LidPnMap map;
  map.entries = sort_lid_pn_pairs(std::move(pairs));
  map.pn_index = build_pn_index(map.entries);
  lid_to_pn_map = std::move(map);
}

void GroupRoutingInfo::set_lid_pn_map_from_map(const std::unordered_map<std::string, binary::Jid>& map) {
  LidPnMap fresh;
  fresh.entries = collect_lid_pn_pairs(map);
  fresh.pn_index = build_pn_index(fresh.entries);
  lid_to_pn_map = std::move(fresh);
}

void GroupRoutingInfo::merge_lid_pn_pairs(std::vector<LidPnPair> pairs) {
  if (addressing_mode != AddressingMode::Lid) return;
  const auto& current = lid_to_pn_map.entries;
  std::erase_if(pairs, [&](const LidPnPair& p) { return binary_search_str_key(current, p.lid.view()).found; });
  pairs.insert(pairs.end(), current.begin(), current.end());
  std::vector<LidPnPair> sorted = sort_lid_pn_pairs(std::move(pairs));
  // Of each run of equal LID users the first (new pairs come before old ones) wins.
  const auto last = std::unique(sorted.begin(), sorted.end(),
                                [](const LidPnPair& a, const LidPnPair& b) { return a.lid.view() == b.lid.view(); });
  sorted.erase(last, sorted.end());
  LidPnMap map;
  map.entries = std::move(sorted);
  map.entries.shrink_to_fit();
  map.pn_index = build_pn_index(map.entries);
  lid_to_pn_map = std::move(map);
}

std::vector<std::string> GroupRoutingInfo::lid_users_for(std::span<const std::string_view> pn_users) const {
  std::vector<std::string> out;
  for (const auto user : pn_users) {
    const auto r = find_by_pn(user);
    if (r.found) out.emplace_back(lid_to_pn_map.entries[r.position].lid.view());
  }
  return out;
}

void GroupRoutingInfo::remove_participants(std::span<const std::string_view> users) {
  const auto listed = [&](std::string_view text) { return std::find(users.begin(), users.end(), text) != users.end(); };
  std::erase_if(participants, [&](const binary::Jid& j) { return listed(j.user.view()); });
  participants.shrink_to_fit();

  const std::vector<std::string> mapped_lids = lid_users_for(users);
  const bool any_lid_listed = std::any_of(users.begin(), users.end(), [&](std::string_view u) {
    return binary_search_str_key(lid_to_pn_map.entries, u).found;
  });
  if (mapped_lids.empty() && !any_lid_listed) return;

  std::vector<LidPnPair> kept;
  kept.reserve(lid_to_pn_map.entries.size());
  for (const auto& e : lid_to_pn_map.entries) {
    const std::string_view lid = e.lid.view();
    if (listed(lid) || std::find(mapped_lids.begin(), mapped_lids.end(), lid) != mapped_lids.end()) continue;
    kept.push_back(e);
  }
  replace_lid_pn_map(std::move(kept));
}

bool matches_with_lid_aliases(const binary::Jid& a, const binary::Jid& b, const GroupRoutingInfo* aliases) noexcept {
  if (a.server == b.server && a.user.view() == b.user.view()) return true;
  if (aliases == nullptr) return false;
  const auto alias = [&](const binary::Jid& lid, const binary::Jid& pn) {
    if (lid.server != binary::JidServer::Lid || pn.server != binary::JidServer::Pn) return false;
    const binary::Jid* paired = aliases->pn_for_lid(lid.user.view());
    return paired != nullptr && paired->user.view() == pn.user.view();
  };
  return alias(a, b) || alias(b, a);
}

}  // namespace zadazi::group_routing
