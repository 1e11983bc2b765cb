// What the client keeps per group to route its messages: the participants, the addressing mode, whether it
// is a community announcement group, and the table from each participant's LID user to the participant's
// phone-number address. The table is held in two sorted orders, so that both directions are one binary
// search with no hashing and no allocation.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zadazi/base/small_string.h"
#include "zadazi/binary/jid.h"

namespace zadazi::group_routing {

enum class AddressingMode : std::uint8_t { Pn = 0, Lid = 1 };

struct LidPnPair {
  base::SmallString lid;  // the LID user text
  binary::Jid pn;         // the phone-number address, with its device and server
  friend bool operator==(const LidPnPair&, const LidPnPair&) = default;
};

struct LidPnMap {
  // Sorted by LID user text; equal texts keep their input order.
  std::vector<LidPnPair> entries;
  // Positions into `entries`, sorted by the phone-number user of their entry, one per distinct user.
  std::vector<std::uint32_t> pn_index;
};

struct SearchResult {
  bool found = false;
  std::size_t position = 0;
  friend bool operator==(const SearchResult&, const SearchResult&) = default;
};

// Binary search of `entries` by LID user: the position of a match, or where the key would go.
[[nodiscard]] SearchResult binary_search_str_key(std::span<const LidPnPair> entries, std::string_view key) noexcept;

// Stable sort by LID user text alone.
[[nodiscard]] std::vector<LidPnPair> sort_lid_pn_pairs(std::vector<LidPnPair> pairs);
// The map's pairs (in its iteration order), sorted as above.
[[nodiscard]] std::vector<LidPnPair> collect_lid_pn_pairs(const std::unordered_map<std::string, binary::Jid>& map);
// Positions stably sorted by phone-number user (ties by LID user); the last of each equal run is kept.
[[nodiscard]] std::vector<std::uint32_t> build_pn_index(std::span<const LidPnPair> entries);

struct GroupRoutingInfo {
  std::vector<binary::Jid> participants;
  LidPnMap lid_to_pn_map;
  AddressingMode addressing_mode = AddressingMode::Pn;
  bool is_community_announce = false;

  [[nodiscard]] const binary::Jid* pn_for_lid(std::string_view lid_user) const noexcept;
  // Searches the phone-number order; the position is into `entries` and meaningful only when found.
  [[nodiscard]] SearchResult find_by_pn(std::string_view pn_user) const noexcept;
  // A phone-number address known to the table becomes its LID address (same device); anything else is
  // returned unchanged.
  [[nodiscard]] binary::Jid to_lid_jid(binary::Jid jid) const;

  void replace_lid_pn_map(std::vector<LidPnPair> pairs);
  void set_lid_pn_map_from_map(const std::unordered_map<std::string, binary::Jid>& map);
  // Adds learned pairs to a LID-addressed group; pairs already in the table win.
  void merge_lid_pn_pairs(std::vector<LidPnPair> pairs);
  // The LID users of the given phone-number users, in their order; users without an entry are skipped.
  [[nodiscard]] std::vector<std::string> lid_users_for(std::span<const std::string_view> pn_users) const;
  // Removes users (by user text) from the participants and from the table.
  void remove_participants(std::span<const std::string_view> users);
};

// The same user (user and server), or a LID and the phone number that the group's LID table pairs with it;
// without a table only the same user.
[[nodiscard]] bool matches_with_lid_aliases(const binary::Jid& a, const binary::Jid& b,
                                            const GroupRoutingInfo* aliases) noexcept;

}  // namespace zadazi::group_routing
