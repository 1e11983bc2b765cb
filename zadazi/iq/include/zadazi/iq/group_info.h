// The group information request (who is in a group, its subject and creator) and the reading of its reply.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zadazi/binary/jid.h"
#include "zadazi/binary/node.h"
#include "zadazi/iq/info_query.h"

namespace zadazi::iq {

struct GroupInfoParticipant {
  binary::Jid jid;
  std::optional<binary::Jid> phone_number;  // for a LID member
  std::string type;                         // "admin", "superadmin", or empty for a plain member
};

struct GroupInfo {
  binary::Jid jid;
  bool is_community = false;
  std::string subject;
  std::optional<binary::Jid> creator;
  std::optional<std::uint64_t> creation;           // unix seconds
  std::vector<GroupInfoParticipant> participants;  // in reply order
};

struct GroupInfoError {
  std::string text;
  [[nodiscard]] const std::string& message() const noexcept { return text; }
};

// The attribute as an unsigned 64-bit decimal (an optional single "+", then digits only); none when absent.
// Fails with "invalid '{}' attribute '{}': {}" (the name, the text, and "empty text", "invalid digit" or
// "number too large").
[[nodiscard]] std::expected<std::optional<std::uint64_t>, GroupInfoError> optional_u64_attr(const binary::Node& node,
                                                                                            std::string_view key);

// <iq xmlns="w:g2" type="get" to=group><query request="interactive"/></iq>
[[nodiscard]] InfoQuery build_group_info_request(const binary::Jid& group);

// Reads the reply's <group> (or else <community>) child. Participants whose address does not read are
// skipped; a missing group, a missing or unreadable id and an unreadable creation time fail.
[[nodiscard]] std::expected<GroupInfo, GroupInfoError> parse_group_info_response(const binary::Node& reply);

}  // namespace zadazi::iq
