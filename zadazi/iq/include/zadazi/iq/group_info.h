// A group's metadata as a <group> or <community> element carries it: the address, subject, owner and
// creation data, participants with their roles and addresses, and the settings. Strict where later code
// depends on a value (the address, the size, the participants, bounded numbers, closed vocabularies),
// lenient elsewhere: a malformed optional attribute of the group element reads as absent, an unknown mode
// word as unset. The participant bound is checked while the list is read, so a huge list stops early.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zadazi/binary/jid.h"
#include "zadazi/binary/node.h"
#include "zadazi/group_routing/routing_info.h"

namespace zadazi::iq {

using group_routing::AddressingMode;

enum class MemberAddMode : std::uint8_t { AdminAdd, AllMemberAdd };
enum class MemberLinkMode : std::uint8_t { AdminLink, AllMemberLink };
enum class MemberShareHistoryMode : std::uint8_t { AdminShare, AllMemberShare };
enum class GroupAppealStatus : std::uint8_t { Approved, InReview, None, Rejected };
enum class ParticipantType : std::uint8_t { Member, Admin, Superadmin };

[[nodiscard]] std::string_view wire_name(MemberAddMode mode) noexcept;
[[nodiscard]] std::string_view wire_name(ParticipantType type) noexcept;

struct GroupInfoError {
  std::string text;
  [[nodiscard]] const std::string& message() const noexcept { return text; }
  friend bool operator==(const GroupInfoError&, const GroupInfoError&) = default;
};

inline constexpr std::uint32_t kMaxGroupParticipants = 19999;

struct EphemeralSetting {
  std::optional<std::uint32_t> expiration;  // at most 2147483647
  std::optional<std::uint32_t> trigger;     // at most 20
  friend bool operator==(const EphemeralSetting&, const EphemeralSetting&) = default;
};

// The rarely present fields of a participant, allocated only when one differs from its default.
struct GroupParticipantExtra {
  std::optional<std::string> participant_label;
  std::optional<std::uint64_t> participant_label_mtime;
  std::optional<std::uint64_t> join_time;
  std::optional<std::string> display_name;
  bool addressable = true;
  std::optional<bool> group_history_sent;
  friend bool operator==(const GroupParticipantExtra&, const GroupParticipantExtra&) = default;
};

struct GroupParticipant {
  binary::Jid jid;
  std::optional<binary::Jid> phone_number;
  std::optional<binary::Jid> lid;
  std::optional<std::string> username;
  ParticipantType participant_type = ParticipantType::Member;
  std::shared_ptr<const GroupParticipantExtra> extra;  // none: every default

  [[nodiscard]] const GroupParticipantExtra& extras() const noexcept;
  friend bool operator==(const GroupParticipant& a, const GroupParticipant& b);
};

struct GrowthLocked {
  std::string type;
  std::uint64_t expiration = 0;
  friend bool operator==(const GrowthLocked&, const GrowthLocked&) = default;
};

struct GroupInfo {
  binary::Jid id;
  std::optional<std::string> subject;
  std::optional<std::string> notify;
  AddressingMode addressing_mode = AddressingMode::Pn;
  std::optional<binary::Jid> creator;
  std::optional<binary::Jid> creator_pn;
  std::optional<std::string> creator_username;
  std::optional<std::string> creator_country_code;
  std::optional<std::uint64_t> creation;
  std::optional<std::string> p_v_id;
  std::optional<std::string> a_v_id;
  std::optional<std::string> open_thread_id;
  bool missing_participant_identification = false;
  std::optional<std::uint64_t> s_t;
  std::optional<binary::Jid> s_o;
  std::optional<binary::Jid> s_o_pn;
  std::optional<std::string> s_o_username;
  std::optional<std::uint32_t> size;
  std::vector<GroupParticipant> participants;
  bool locked = false;
  bool announcement = false;
  std::optional<EphemeralSetting> ephemeral;
  bool membership_approval_mode = false;
  std::optional<MemberAddMode> member_add_mode;
  std::optional<MemberLinkMode> member_link_mode;
  std::optional<std::string> description;
  std::optional<std::string> description_id;
  std::optional<binary::Jid> description_participant;
  std::optional<binary::Jid> description_participant_pn;
  std::optional<std::string> description_participant_username;
  std::optional<std::uint64_t> description_t;
  bool is_parent = false;
  bool default_membership_approval_mode = false;
  std::optional<binary::Jid> linked_parent;
  bool default_sub_group = false;
  bool general_chat = false;
  bool allow_non_admin_sub_group_creation = false;
  bool no_frequently_forwarded = false;
  std::optional<MemberShareHistoryMode> member_share_group_history_mode;
  std::optional<GrowthLocked> growth_locked;
  bool support = false;
  bool suspended = false;
  std::optional<bool> can_auto_file;
  std::optional<GroupAppealStatus> appeal_status;
  std::optional<std::uint64_t> appeal_update_time;
  bool allow_admin_reports = false;
  bool hidden_group = false;
  bool incognito = false;
  bool group_history = false;
  bool auto_add_disabled = false;
  bool capi = false;
  bool group_safety_check = false;
  bool participant_label_enabled = false;
  std::optional<std::uint32_t> evolution_version;
  bool limit_sharing_enabled = false;
  std::optional<std::uint32_t> limit_sharing_trigger;
  friend bool operator==(const GroupInfo&, const GroupInfo&) = default;
};

// The attribute as an unsigned 64-bit decimal (an optional single "+", then digits only); none when absent.
// Fails with "invalid '{}' attribute '{}': {}" and the standard integer-parse text.
[[nodiscard]] std::expected<std::optional<std::uint64_t>, GroupInfoError> optional_u64_attr(const binary::Node& node,
                                                                                            std::string_view key);
// "trigger" through optional_u64_attr, at most 20 ("'trigger' attribute exceeds 20: {}").
[[nodiscard]] std::expected<std::optional<std::uint32_t>, GroupInfoError> parse_group_trigger(const binary::Node& node);

[[nodiscard]] std::expected<GroupInfo, GroupInfoError> parse_group_metadata(const binary::Node& element);
[[nodiscard]] std::expected<GroupParticipant, GroupInfoError> parse_group_participant(const binary::Node& element);
[[nodiscard]] std::expected<EphemeralSetting, GroupInfoError> parse_ephemeral_setting(const binary::Node& element);

}  // namespace zadazi::iq
