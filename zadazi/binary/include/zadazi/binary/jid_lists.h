// Addresses among other addresses: membership in a list by the address rule (the agent counts only where
// the server kind writes it), and the two kinds of broadcast address the receive path treats like groups.
#pragma once

#include <algorithm>
#include <compare>
#include <span>
#include <vector>

#include "zadazi/binary/jid.h"

namespace zadazi::binary {

// True at the first element equal to `jid`, in list order; false for an empty list.
[[nodiscard]] inline bool contains_in(const Jid& jid, std::span<const Jid> list) noexcept {
  return std::any_of(list.begin(), list.end(), [&](const Jid& j) { return j == jid; });
}
[[nodiscard]] inline bool contains_in_refs(const Jid& jid, std::span<const Jid* const> list) noexcept {
  return std::any_of(list.begin(), list.end(), [&](const Jid* j) { return *j == jid; });
}

// User "status" on the broadcast server; every other broadcast user, the empty one included, is a list.
[[nodiscard]] inline bool is_status_broadcast(const Jid& jid) noexcept {
  return jid.server == JidServer::Broadcast && jid.user.view() == "status";
}
[[nodiscard]] inline bool is_broadcast_list(const Jid& jid) noexcept {
  return jid.server == JidServer::Broadcast && jid.user.view() != "status";
}

// The address order: user bytes, server number, device, integrator, then the agent where it counts.
// Consistent with Jid equality (unlike Jid::cmp, which puts the server first).
[[nodiscard]] std::weak_ordering jid_address_order(const Jid& a, const Jid& b) noexcept;
// Each distinct address once, in address order.
void jids_sort_dedup(std::vector<Jid>& jids);
// One entry per (user, server); which device entry of a user survives is not defined.
void jids_sort_dedup_users(std::vector<Jid>& jids);

}  // namespace zadazi::binary
