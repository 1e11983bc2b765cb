#include "zadazi/iq/group_notification.h"

#include <array>

#include "internal/word_table.h"
#include "zadazi/binary/attr_parser.h"

namespace zadazi::iq {

using binary::AttrParser;
using binary::Jid;
using binary::Node;
using Kind = GroupNotificationAction::Kind;

namespace {

constexpr std::array<std::string_view, 3> kParticipantTypes{"superadmin", "admin", "participant"};
constexpr std::array<std::string_view, 3> kHistoryStates{"HISTORY_NOT_SENT", "HISTORY_SENT", "NOTICE_SENT"};
constexpr std::array<std::string_view, 3> kRequestMethods{"invite_link", "linked_group_join", "non_admin_add"};
constexpr std::array<std::string_view, 4> kDirtyTypes{"account_sync", "groups", "syncd_app_state",
                                                      "newsletter_metadata"};
// In the order of GroupNotificationAction::Kind; "not_ephemeral" is matched beside "ephemeral".
constexpr std::array<std::string_view, 43> kActionTags{"add",
                                                       "remove",
                                                       "promote",
                                                       "demote",
                                                       "modify",
                                                       "subject",
                                                       "description",
                                                       "locked",
                                                       "unlocked",
                                                       "announcement",
                                                       "not_announcement",
                                                       "ephemeral",
                                                       "membership_approval_mode",
                                                       "membership_approval_request",
                                                       "created_membership_requests",
                                                       "revoked_membership_requests",
                                                       "member_add_mode",
                                                       "no_frequently_forwarded",
                                                       "frequently_forwarded_ok",
                                                       "invite",
                                                       "revoke",
                                                       "growth_locked",
                                                       "growth_unlocked",
                                                       "create",
                                                       "delete",
                                                       "link",
                                                       "unlink",
                                                       "linked_group_promote",
                                                       "linked_group_demote",
                                                       "suspended",
                                                       "unsuspended",
                                                       "auto_add_disabled",
                                                       "is_capi_hosted_group",
                                                       "group_safety_check",
                                                       "limit_sharing_enabled",
                                                       "allow_admin_reports",
                                                       "not_allow_admin_reports",
                                                       "reports",
                                                       "allow_non_admin_sub_group_creation",
                                                       "not_allow_non_admin_sub_group_creation",
                                                       "created_sub_group_suggestion",
                                                       "revoked_sub_group_suggestions",
                                                       "change_number"};

template <class E, std::size_t N>
std::expected<E, base::DynError> word_or_error(const std::array<std::string_view, N>& words, std::string_view text,
                                               std::string_view type) {
  if (auto v = iq_internal::word_index<E>(words, text)) return *v;
  return std::unexpected(base::make_error("unknown {}: {}", type, text));
}

std::optional<std::string> attr_text(const Node& n, std::string_view key) {
  const auto* v = n.attr(key);
  if (v == nullptr) return std::nullopt;
  return v->as_str().str();
}

std::optional<Jid> attr_jid(const Node& n, std::string_view key) {
  AttrParser p(n);
  return p.optional_jid(key, false);
}

std::optional<std::uint64_t> attr_u64(const Node& n, std::string_view key) { return AttrParser(n).optional_u64(key); }

std::optional<std::uint32_t> attr_u32(const Node& n, std::string_view key) {
  auto v = attr_u64(n, key);
  if (!v || *v > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

// The next child with `tag` whose "jid" reads; the others are passed over.
const Node* next_with_jid(ChildCursor& cursor, std::string_view tag, Jid& jid) {
  while (cursor.next < cursor.children.size()) {
    const Node& c = cursor.children[cursor.next++];
    if (c.tag.view() != tag) continue;
    if (auto j = attr_jid(c, "jid")) {
      jid = std::move(*j);
      return &c;
    }
  }
  return nullptr;
}

std::vector<NotificationParticipant> participants_of(const Node& n) {
  std::vector<NotificationParticipant> out;
  ChildCursor cursor(n);
  while (auto p = read_participant_entry(cursor)) out.push_back(std::move(*p));
  return out;
}

MembershipRequestMethod request_method_of(const Node& n) {
  auto text = attr_text(n, "request_method");
  if (!text) return MembershipRequestMethod::InviteLink;
  return iq_internal::word_index<MembershipRequestMethod>(kRequestMethods, *text)
      .value_or(MembershipRequestMethod::InviteLink);
}

GroupNotificationAction read_action(const Node& c) {
  GroupNotificationAction a;
  a.kind = GroupNotificationAction::from_tag(c.tag.view());
  switch (a.kind) {
    case Kind::Add:
    case Kind::Remove:
      a.participants = participants_of(c);
      a.reason = attr_text(c, "reason");
      break;
    case Kind::Promote:
    case Kind::Demote:
    case Kind::Modify:
    case Kind::LinkedGroupPromote:
    case Kind::LinkedGroupDemote:
      a.participants = participants_of(c);
      break;
    case Kind::Subject:
      a.text = attr_text(c, "subject").value_or("");
      a.subject_owner = attr_jid(c, "s_o");
      a.subject_owner_pn = attr_jid(c, "s_o_pn");
      a.subject_owner_username = attr_text(c, "s_o_username");
      a.subject_time = attr_u64(c, "s_t").value_or(0);
      break;
    case Kind::Description:
      a.id = attr_text(c, "id");
      if (c.child_by_tag("delete") == nullptr) {
        if (const Node* body = c.child_by_tag("body")) a.body = body->content_text();
      }
      break;
    case Kind::Locked:
      a.id = attr_text(c, "threshold");
      break;
    case Kind::Ephemeral:
    case Kind::LimitSharingEnabled:
      a.expiration = attr_u32(c, "expiration").value_or(0);
      a.trigger = attr_u32(c, "trigger");
      if (a.kind == Kind::LimitSharingEnabled) a.expiration = 0;
      break;
    case Kind::MembershipApprovalMode: {
      const Node* join = c.child_by_tag("group_join");
      a.enabled = join != nullptr && attr_text(*join, "state") == "on";
      break;
    }
    case Kind::MembershipApprovalRequest:
    case Kind::CreatedMembershipRequests:
      a.request_method = request_method_of(c);
      a.jid = attr_jid(c, "parent_group_jid");
      if (a.kind == Kind::CreatedMembershipRequests) {
        ChildCursor cursor(c);
        while (auto r = read_requested_user_entry(cursor))
          a.requesters.push_back(GroupRequester{std::move(r->jid), std::move(r->phone_number), std::move(r->username)});
      }
      break;
    case Kind::RevokedMembershipRequests: {
      ChildCursor cursor(c);
      while (auto j = read_participant_jid(cursor)) a.jids.push_back(std::move(*j));
      break;
    }
    case Kind::MemberAddMode:
      a.text = c.children() != nullptr ? std::string() : c.content_text().value_or("");
      break;
    case Kind::Invite:
      a.id = attr_text(c, "code");
      break;
    case Kind::Delete:
      a.reason = attr_text(c, "reason");
      break;
    case Kind::GrowthLocked:
      a.expiration = attr_u32(c, "expiration").value_or(0);
      a.id = attr_text(c, "type");
      break;
    case Kind::Link:
      a.text = attr_text(c, "link_type").value_or("");
      a.node = c;
      break;
    case Kind::Unlink:
      a.text = attr_text(c, "unlink_type").value_or("");
      a.id = attr_text(c, "unlink_reason");
      a.node = c;
      break;
    case Kind::Create:
    case Kind::CreatedSubGroupSuggestion:
    case Kind::RevokedSubGroupSuggestions:
      a.node = c;
      break;
    case Kind::ChangeNumber: {
      a.jid = attr_jid(c, "jid");
      ChildCursor cursor(c);
      while (auto j = read_sub_group_suggestion_jid(cursor)) a.jids.push_back(std::move(*j));
      break;
    }
    case Kind::Unknown:
      a.tag = c.tag.str();
      break;
    default:
      break;  // the flag actions carry no data
  }
  return a;
}

}  // namespace

std::expected<GroupParticipantType, base::DynError> parse_group_participant_type(std::string_view text) {
  return word_or_error<GroupParticipantType>(kParticipantTypes, text, "GroupParticipantType");
}
std::expected<GroupHistorySentState, base::DynError> parse_group_history_sent_state(std::string_view text) {
  return word_or_error<GroupHistorySentState>(kHistoryStates, text, "GroupHistorySentState");
}
std::expected<MembershipRequestMethod, base::DynError> parse_membership_request_method(std::string_view text) {
  return word_or_error<MembershipRequestMethod>(kRequestMethods, text, "MembershipRequestMethod");
}

DirtyType DirtyType::from_text(std::string_view text) {
  if (auto k = iq_internal::word_index<Kind>(kDirtyTypes, text)) return DirtyType{*k, {}};
  return DirtyType{Kind::Other, std::string(text)};
}

ChildCursor::ChildCursor(const Node& node) {
  if (const auto* c = node.children()) children = *c;
}

std::optional<NotificationParticipant> read_participant_entry(ChildCursor& cursor) {
  NotificationParticipant p;
  const Node* c = next_with_jid(cursor, "participant", p.jid);
  if (c == nullptr) return std::nullopt;
  p.phone_number = attr_jid(*c, "phone_number");
  p.display_name = attr_text(*c, "display_name");
  if (auto type = attr_text(*c, "type"))
    p.participant_type = iq_internal::word_index<GroupParticipantType>(kParticipantTypes, *type)
                             .value_or(GroupParticipantType::Participant);
  p.lid = attr_jid(*c, "lid");
  p.username = attr_text(*c, "username");
  if (!p.username) p.username = attr_text(*c, "participant_username");
  p.join_time = attr_u64(*c, "join_time");
  if (auto state = attr_text(*c, "group_history_sent_state"))
    p.group_history_sent_state = iq_internal::word_index<GroupHistorySentState>(kHistoryStates, *state);
  return p;
}

std::optional<NotificationParticipant> read_requested_user_entry(ChildCursor& cursor) {
  NotificationParticipant p;
  const Node* c = next_with_jid(cursor, "requested_user", p.jid);
  if (c == nullptr) return std::nullopt;
  p.phone_number = attr_jid(*c, "phone_number");
  p.username = attr_text(*c, "username");
  return p;
}

std::optional<Jid> parse_optional_jid_attr(ChildCursor& cursor, std::string_view tag) {
  Jid jid;
  if (next_with_jid(cursor, tag, jid) == nullptr) return std::nullopt;
  return jid;
}

std::optional<Jid> read_participant_jid(ChildCursor& cursor) { return parse_optional_jid_attr(cursor, "participant"); }
std::optional<Jid> read_sub_group_suggestion_jid(ChildCursor& cursor) {
  return parse_optional_jid_attr(cursor, "sub_group_suggestion");
}

std::optional<ReceiptUser> read_receipt_user(ChildCursor& cursor) {
  ReceiptUser u;
  const Node* c = next_with_jid(cursor, "user", u.jid);
  if (c == nullptr) return std::nullopt;
  u.t = attr_u64(*c, "t");
  u.type = attr_text(*c, "type");
  u.participant_pn = attr_jid(*c, "participant_pn");
  u.participant_username = attr_text(*c, "participant_username");
  return u;
}

GroupNotificationAction::Kind GroupNotificationAction::from_tag(std::string_view tag) noexcept {
  if (tag == "not_ephemeral") return Kind::Ephemeral;
  return iq_internal::word_index<Kind>(kActionTags, tag).value_or(Kind::Unknown);
}

std::string_view GroupNotificationAction::kind_name() const noexcept {
  const auto i = static_cast<std::size_t>(kind);
  return i < kActionTags.size() ? kActionTags[i] : std::string_view(tag);
}

std::optional<GroupNotification> parse_group_notification(const Node& stanza) {
  auto from = attr_jid(stanza, "from");
  if (!from) return std::nullopt;
  GroupNotification n;
  n.from = std::move(*from);
  n.id = attr_text(stanza, "id");
  n.notify = attr_text(stanza, "notify");
  n.offline = attr_text(stanza, "offline");
  n.participant = attr_jid(stanza, "participant");
  n.participant_pn = attr_jid(stanza, "participant_pn");
  n.participant_username = attr_text(stanza, "participant_username");
  n.participant_country_code = attr_text(stanza, "participant_country_code");
  n.timestamp = attr_u64(stanza, "t").value_or(0);
  n.lid_addressing = attr_text(stanza, "addressing_mode") == "lid";
  if (const auto* children = stanza.children()) {
    n.actions.reserve(children->size());
    for (const Node& c : *children) {
      if (c.tag.view() == "missing_participant_identification") {
        n.missing_participant_identification = true;
        continue;
      }
      n.actions.push_back(read_action(c));
    }
  }
  return n;
}

}  // namespace zadazi::iq
