// The group requests of namespace "w:g2" and the readers of the replies that carry data. Every builder
// gives an InfoQuery without id or time-out (the request layer adds them), addressed to the group, or to
// the bare group server when there is no group yet. Builders cannot fail; readers never return partial
// results.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zadazi/binary/jid.h"
#include "zadazi/binary/node.h"
#include "zadazi/iq/group_info.h"
#include "zadazi/iq/info_query.h"

namespace zadazi::iq {

// The service's invite-link origin.
inline constexpr std::string_view kGroupInviteLinkPrefix = "https://chat.whatsapp.com/";

// The bare group-server address.
[[nodiscard]] binary::Jid group_server_address();

struct GroupParticipantOptions {
  binary::Jid jid;
  std::optional<binary::Jid> phone_number{};
  std::optional<std::vector<std::uint8_t>> privacy_token{};
};
using AddParticipant = GroupParticipantOptions;

struct GroupCreateOptions {
  std::string subject{};
  std::vector<GroupParticipantOptions> participants{};
  std::optional<bool> member_link_mode{};  // true: all members
  std::optional<bool> member_add_mode{};   // true: all members
  std::optional<std::uint32_t> ephemeral_expiration{};
  std::optional<bool> membership_approval_mode{};
  std::optional<binary::Jid> linked_parent{};
  bool is_parent = false;
  bool closed = false;
  bool allow_non_admin_sub_group_creation = false;
  bool create_general_chat = false;
  bool hidden_group = false;
  std::optional<std::string> description{};
};

// The <create> element; `description_id` is the eight upper-case hex digits of a fresh random number.
[[nodiscard]] binary::Node build_group_create_node(const GroupCreateOptions& options);
[[nodiscard]] binary::Node build_group_create_node(const GroupCreateOptions& options, std::uint32_t description_id);
[[nodiscard]] InfoQuery build_group_create_request(const GroupCreateOptions& options);

[[nodiscard]] InfoQuery build_group_info_request(const binary::Jid& group,
                                                 std::optional<std::string_view> phash = std::nullopt);
[[nodiscard]] InfoQuery build_invite_code_info_request(std::string_view code);
[[nodiscard]] InfoQuery build_join_by_invite_code_request(std::string_view code);
[[nodiscard]] InfoQuery build_invite_link_request(const binary::Jid& group, bool reset);
[[nodiscard]] InfoQuery build_leave_group_request(const binary::Jid& group);
[[nodiscard]] InfoQuery build_member_add_mode_request(const binary::Jid& group, bool all_members);
[[nodiscard]] InfoQuery build_locked_request(const binary::Jid& group, bool locked);
[[nodiscard]] InfoQuery build_announcement_request(const binary::Jid& group, bool announcement_only);
[[nodiscard]] InfoQuery build_ephemeral_request(const binary::Jid& group, std::uint32_t expiration,
                                                std::optional<std::uint32_t> trigger = std::nullopt);
[[nodiscard]] InfoQuery build_membership_approval_mode_request(const binary::Jid& group, bool on);
[[nodiscard]] InfoQuery build_set_subject_request(const binary::Jid& group, std::string_view subject);
[[nodiscard]] InfoQuery build_set_description_request(const binary::Jid& group, std::string_view id,
                                                      std::optional<std::string_view> prev,
                                                      std::optional<std::string_view> body);
[[nodiscard]] InfoQuery build_add_participants_request(const binary::Jid& group,
                                                       std::span<const AddParticipant> participants);
// promote, demote, remove: one <participant jid=..> per member.
[[nodiscard]] InfoQuery build_participant_change_iq(const binary::Jid& group, std::string_view action,
                                                    std::span<const binary::Jid> participants, bool linked_groups);

struct AddRequest {
  std::string code;
  std::uint64_t expiration = 0;
  friend bool operator==(const AddRequest&, const AddRequest&) = default;
};

struct ParticipantChangeResult {
  binary::Jid jid;
  std::optional<std::string> type;
  std::optional<std::string> error;
  std::optional<binary::Jid> phone_number;
  std::optional<std::string> username;
  std::optional<AddRequest> add_request;
  friend bool operator==(const ParticipantChangeResult&, const ParticipantChangeResult&) = default;
};

struct JoinGroupResult {
  enum class Kind : std::uint8_t { Joined, PendingApproval };
  Kind kind = Kind::Joined;
  binary::Jid group;
  friend bool operator==(const JoinGroupResult&, const JoinGroupResult&) = default;
};

// None when the reply holds neither <group> nor <community> (the phash matched).
[[nodiscard]] std::expected<std::optional<GroupInfo>, GroupInfoError> parse_group_info_response(
    const binary::Node& reply);
[[nodiscard]] std::expected<GroupInfo, GroupInfoError> parse_invite_code_info_response(const binary::Node& reply);
[[nodiscard]] std::expected<GroupInfo, GroupInfoError> parse_create_group_response(const GroupCreateOptions& options,
                                                                                   const binary::Node& reply);
[[nodiscard]] std::expected<std::string, GroupInfoError> parse_invite_link_response(const binary::Node& reply);
[[nodiscard]] std::expected<JoinGroupResult, GroupInfoError> parse_join_group_response(const binary::Node& reply);
// add, remove, promote, demote.
[[nodiscard]] std::expected<std::vector<ParticipantChangeResult>, GroupInfoError> parse_participant_change_response(
    const binary::Node& reply, std::string_view action);
[[nodiscard]] std::expected<ParticipantChangeResult, GroupInfoError> parse_participant_change_result(
    const binary::Node& participant);

}  // namespace zadazi::iq
