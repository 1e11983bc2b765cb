// A group as the client hands it to its callers (the group screens, the worker's invite-join and new-group
// tasks), made from the group query's parsed answer. The two records carry the same fields; the conversion
// moves them over as they are, so what the answer said reaches the caller unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zadazi/binary/jid.h"
#include "zadazi/group_routing/routing_info.h"

namespace orvalis::client {

enum class GroupParticipantRole : std::uint8_t { Member = 0, Admin = 1, SuperAdmin = 2 };

// Who may share the group's history with new members; an absent or unknown mode is `Unspecified`.
enum class MemberShareHistoryMode : std::uint8_t { AdminsOnly = 0, AllMembers = 1, Unspecified = 2 };

struct GroupParticipant {
  zadazi::binary::Jid jid;
  std::optional<zadazi::binary::Jid> phone_number;
  std::optional<zadazi::binary::Jid> alternate;  // the second address the answer may give
  GroupParticipantRole role = GroupParticipantRole::Member;

  [[nodiscard]] bool is_admin() const noexcept { return role != GroupParticipantRole::Member; }
  friend bool operator==(const GroupParticipant&, const GroupParticipant&) = default;
};

struct GroupFields {
  zadazi::binary::Jid jid;
  std::optional<std::string> subject;
  std::optional<std::string> description;
  std::vector<GroupParticipant> participants;  // in the answer's order
  zadazi::group_routing::AddressingMode addressing_mode = zadazi::group_routing::AddressingMode::Pn;
  std::optional<std::uint32_t> size;
  // Absent without an "ephemeral" element; the element's expiration in seconds when it carries one.
  std::optional<std::optional<std::uint32_t>> ephemeral_expiration;
  bool locked = false;
  bool announce = false;
  bool membership_approval = false;
  bool members_can_add = false;
  bool members_can_share_link = false;
  bool is_community_announce = false;
  bool has_parent = false;
  bool has_group_history = false;
  bool has_capi = false;
  MemberShareHistoryMode member_share_history = MemberShareHistoryMode::Unspecified;
  std::optional<std::int64_t> creation_time;  // seconds since the Unix epoch

  friend bool operator==(const GroupFields&, const GroupFields&) = default;
};

// The group element of a group query's answer, as parsed.
struct GroupInfo : GroupFields {};

// The client's record of a group.
struct GroupMetadata : GroupFields {};

// Every field moves over unchanged; nothing is re-derived, filtered or sorted.
[[nodiscard]] inline GroupMetadata convert_group_info(GroupInfo info) {
  GroupMetadata out;
  static_cast<GroupFields&>(out) = std::move(static_cast<GroupFields&>(info));
  return out;
}

}  // namespace orvalis::client
