// A group notification (<notification type="w:gp2">) read into its envelope and its ordered actions, one
// per recognised child; and the shared pieces that read group-change children: the action tags, the
// participant and requested-user entries, and the small vocabularies. Reading never fails once the stanza
// has a readable "from": malformed optional values read as absent.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zadazi/base/dyn_error.h"
#include "zadazi/binary/jid.h"
#include "zadazi/binary/node.h"

namespace zadazi::iq {

enum class GroupParticipantType : std::uint8_t { Superadmin, Admin, Participant };
enum class GroupHistorySentState : std::uint8_t { HistoryNotSent, HistorySent, NoticeSent };
enum class MembershipRequestMethod : std::uint8_t { InviteLink, LinkedGroupJoin, NonAdminAdd };

// "unknown GroupParticipantType: {}" and the like for any other text.
[[nodiscard]] std::expected<GroupParticipantType, base::DynError> parse_group_participant_type(std::string_view text);
[[nodiscard]] std::expected<GroupHistorySentState, base::DynError> parse_group_history_sent_state(
    std::string_view text);
[[nodiscard]] std::expected<MembershipRequestMethod, base::DynError> parse_membership_request_method(
    std::string_view text);

struct DirtyType {
  enum class Kind : std::uint8_t { AccountSync, Groups, SyncdAppState, NewsletterMetadata, Other };
  Kind kind = Kind::Other;
  std::string other;  // the text of an Other
  [[nodiscard]] static DirtyType from_text(std::string_view text);
  friend bool operator==(const DirtyType&, const DirtyType&) = default;
};

struct NotificationParticipant {
  binary::Jid jid;
  std::optional<binary::Jid> phone_number;
  std::optional<binary::Jid> lid;
  std::optional<std::string> username;
  std::optional<std::string> display_name;
  GroupParticipantType participant_type = GroupParticipantType::Participant;
  std::optional<std::uint64_t> join_time;
  std::optional<GroupHistorySentState> group_history_sent_state;
  friend bool operator==(const NotificationParticipant&, const NotificationParticipant&) = default;
};

struct ReceiptUser {
  binary::Jid jid;
  std::optional<std::uint64_t> t;
  std::optional<std::string> type;
  std::optional<binary::Jid> participant_pn;
  std::optional<std::string> participant_username;
  friend bool operator==(const ReceiptUser&, const ReceiptUser&) = default;
};

// A position in a node's children; each reader passes over every child it examines.
struct ChildCursor {
  std::span<const binary::Node> children;
  std::size_t next = 0;
  explicit ChildCursor(const binary::Node& node);
};

[[nodiscard]] std::optional<NotificationParticipant> read_participant_entry(ChildCursor& cursor);
[[nodiscard]] std::optional<NotificationParticipant> read_requested_user_entry(ChildCursor& cursor);
[[nodiscard]] std::optional<binary::Jid> read_participant_jid(ChildCursor& cursor);
[[nodiscard]] std::optional<binary::Jid> read_sub_group_suggestion_jid(ChildCursor& cursor);
[[nodiscard]] std::optional<ReceiptUser> read_receipt_user(ChildCursor& cursor);
[[nodiscard]] std::optional<binary::Jid> parse_optional_jid_attr(ChildCursor& cursor, std::string_view tag);

struct GroupRequester {
  binary::Jid jid;
  std::optional<binary::Jid> phone_number;
  std::optional<std::string> username;
  friend bool operator==(const GroupRequester&, const GroupRequester&) = default;
};

// One action of a group notification: its kind and the fields that kind carries (the others stay empty).
struct GroupNotificationAction {
  enum class Kind : std::uint8_t {
    Add,
    Remove,
    Promote,
    Demote,
    Modify,
    Subject,
    Description,
    Locked,
    Unlocked,
    Announcement,
    NotAnnouncement,
    Ephemeral,
    MembershipApprovalMode,
    MembershipApprovalRequest,
    CreatedMembershipRequests,
    RevokedMembershipRequests,
    MemberAddMode,
    NoFrequentlyForwarded,
    FrequentlyForwardedOk,
    Invite,
    Revoke,
    GrowthLocked,
    GrowthUnlocked,
    Create,
    Delete,
    Link,
    Unlink,
    LinkedGroupPromote,
    LinkedGroupDemote,
    Suspended,
    Unsuspended,
    AutoAddDisabled,
    IsCapiHostedGroup,
    GroupSafetyCheck,
    LimitSharingEnabled,
    AllowAdminReports,
    NotAllowAdminReports,
    Reports,
    AllowNonAdminSubGroupCreation,
    NotAllowNonAdminSubGroupCreation,
    CreatedSubGroupSuggestion,
    RevokedSubGroupSuggestions,
    ChangeNumber,
    Unknown,
  };
  // The kind a child tag names; Unknown for any other tag (exact, case-sensitive).
  [[nodiscard]] static Kind from_tag(std::string_view tag) noexcept;
  // The tag that names the kind; for Unknown, the tag kept.
  [[nodiscard]] std::string_view kind_name() const noexcept;

  Kind kind = Kind::Unknown;
  std::string tag;                                    // Unknown: the child's tag
  std::vector<NotificationParticipant> participants;  // add, remove, promote, demote, modify, linked_group_*
  std::vector<binary::Jid> jids;                      // revoked_membership_requests; change_number's suggested groups
  std::optional<std::string> reason;                  // add, remove, delete
  std::string text;                                   // subject; member_add_mode's mode; link_type, unlink_type
  std::optional<binary::Jid> subject_owner, subject_owner_pn;
  std::optional<std::string> subject_owner_username;
  std::uint64_t subject_time = 0;
  std::optional<std::string> id;         // description id, invite code, locked threshold, unlink_reason, lock type
  std::optional<std::string> body;       // description
  std::uint32_t expiration = 0;          // ephemeral, growth_locked
  std::optional<std::uint32_t> trigger;  // ephemeral, limit_sharing_enabled
  bool enabled = false;                  // membership_approval_mode
  MembershipRequestMethod request_method = MembershipRequestMethod::InviteLink;
  std::optional<binary::Jid> jid;  // parent group of membership requests; change_number's jid
  std::vector<GroupRequester> requesters;
  std::optional<binary::Node> node;  // create, link, unlink, sub-group suggestions: the element itself
  friend bool operator==(const GroupNotificationAction&, const GroupNotificationAction&) = default;
};

struct GroupNotification {
  binary::Jid from;
  std::optional<std::string> id, notify, offline;
  std::optional<binary::Jid> participant, participant_pn;
  std::optional<std::string> participant_username, participant_country_code;
  std::uint64_t timestamp = 0;
  bool lid_addressing = false;
  bool missing_participant_identification = false;
  std::vector<GroupNotificationAction> actions;
  friend bool operator==(const GroupNotification&, const GroupNotification&) = default;
};

// None when the stanza has no "from" that reads as an address.
[[nodiscard]] std::optional<GroupNotification> parse_group_notification(const binary::Node& stanza);

}  // namespace zadazi::iq
