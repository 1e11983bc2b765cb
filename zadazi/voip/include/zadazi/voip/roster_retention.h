// Pruning of a group call's per-participant tables against a new roster: the device table keeps the devices
// of connected participants; text-keyed tables keep the names still on the roster.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "zadazi/binary/jid.h"
#include "zadazi/crypto/siphash.h"

namespace zadazi::voip {

struct RosterDevice {
  binary::Jid jid;
};

struct RosterParticipant {
  std::optional<std::string> state;
  binary::Jid jid;
  std::vector<RosterDevice> devices;
};

using DeviceTable = std::unordered_map<binary::Jid, std::uint64_t, binary::JidHash, binary::JidEqual>;

// Keeps an entry when a participant in state "connected" is that address or lists it among its devices.
void retain_connected_devices(DeviceTable& table, std::span<const RosterParticipant> roster);

// Hash of names with keys drawn for each new set.
struct RosterNameHash {
  using is_transparent = void;
  crypto::SipKey key = crypto::random_sip_key();
  std::size_t operator()(std::string_view s) const noexcept { return crypto::siphash13_text(key, s); }
};
using RosterNames = std::unordered_set<std::string, RosterNameHash, std::equal_to<>>;

// Keeps the entries whose key equals one of `names` (scanned linearly).
template <typename Map, typename Drop>
void erase_entries_if(Map& table, Drop drop) {
  for (auto it = table.begin(); it != table.end();) {
    if (drop(*it)) {
      it = table.erase(it);
    } else {
      ++it;
    }
  }
}

template <typename Map>
void retain_names_in_list(Map& table, std::span<const std::string> names) {
  erase_entries_if(table, [&](const auto& kv) {
    return std::none_of(names.begin(), names.end(), [&](const std::string& n) { return n == kv.first; });
  });
}

// Keeps the entries whose key is in `names`.
template <typename Map, typename Set>
void retain_names_in_set(Map& table, const Set& names) {
  erase_entries_if(table, [&](const auto& kv) { return !names.contains(kv.first); });
}

// Replaces the roster's name set by a fresh set of `names`, then keeps the entries still on it.
template <typename Map>
void replace_roster_and_prune(RosterNames& roster, std::vector<std::string> names, Map& table) {
  RosterNames fresh;
  for (auto& n : names) fresh.insert(std::move(n));
  roster = std::move(fresh);
  retain_names_in_set(table, roster);
}

template <typename Map>
void replace_roster_and_prune(RosterNames& roster, std::span<const std::string> names, Map& table) {
  replace_roster_and_prune(roster, std::vector<std::string>(names.begin(), names.end()), table);
}

}  // namespace zadazi::voip
