#include "zadazi/iq/group_info.h"

#include <fmt/format.h>

#include <array>

#include "internal/word_table.h"
#include "zadazi/binary/attr_parser.h"
#include "zadazi/iq/node_attrs.h"

namespace zadazi::iq {

using binary::AttrParser;
using binary::Jid;
using binary::Node;

namespace {

std::unexpected<GroupInfoError> group_error(std::string text) {
  return std::unexpected(GroupInfoError{std::move(text)});
}

std::optional<std::string> text_of(const Node& node, std::string_view key) {
  const auto* v = node.attr(key);
  if (v == nullptr) return std::nullopt;
  return v->as_str().str();
}

bool has_child(const Node& node, std::string_view tag) { return node.child_by_tag(tag) != nullptr; }

// The text content of a child that holds text or bytes.
std::optional<std::string> child_content(const Node& node, std::string_view tag) {
  const Node* c = node.child_by_tag(tag);
  return c == nullptr ? std::nullopt : c->content_text();
}

template <class E, std::size_t N>
std::optional<E> word_of(const std::array<std::string_view, N>& words, const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return iq_internal::word_index<E>(words, *text);
}

constexpr std::array<std::string_view, 2> kAddModes{"admin_add", "all_member_add"};
constexpr std::array<std::string_view, 2> kLinkModes{"admin_link", "all_member_link"};
constexpr std::array<std::string_view, 2> kShareModes{"admin_share", "all_member_share"};
constexpr std::array<std::string_view, 4> kAppeal{"approved", "in_review", "none", "rejected"};
constexpr std::array<std::string_view, 3> kParticipantTypes{"member", "admin", "superadmin"};

// An optional number at most `max`, with the strict reader's errors.
std::expected<std::optional<std::uint32_t>, GroupInfoError> bounded_attr(const Node& node, std::string_view key,
                                                                         std::uint64_t max) {
  auto v = optional_u64_attr(node, key);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::optional<std::uint32_t>{};
  if (**v > max) return group_error(fmt::format("'{}' attribute exceeds {}: {}", key, max, **v));
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(**v));
}

std::expected<Jid, GroupInfoError> group_address(const Node& group) {
  const auto* v = group.attr("id");
  if (v == nullptr) return group_error("missing required attribute id");
  if (v->is_jid()) {
    auto jid = v->to_jid();
    if (jid) return *jid;
    return group_error(jid.error().message());
  }
  const std::string_view text = v->text_view();
  if (text.find('@') != std::string_view::npos) {
    auto jid = binary::parse_jid(text);
    if (!jid) return group_error(jid.error().message());
    return std::move(*jid);
  }
  return Jid(text, binary::JidServer::Group);
}

// A malformed number reads as absent.
std::optional<std::uint64_t> lenient_u64(const Node& node, std::string_view key) {
  return AttrParser(node).optional_u64(key);
}

}  // namespace

std::string_view wire_name(MemberAddMode mode) noexcept { return kAddModes[static_cast<std::size_t>(mode)]; }
std::string_view wire_name(ParticipantType type) noexcept { return kParticipantTypes[static_cast<std::size_t>(type)]; }

const GroupParticipantExtra& GroupParticipant::extras() const noexcept {
  static const GroupParticipantExtra kDefaults;
  return extra ? *extra : kDefaults;
}

bool operator==(const GroupParticipant& a, const GroupParticipant& b) {
  return a.jid == b.jid && a.phone_number == b.phone_number && a.lid == b.lid && a.username == b.username &&
         a.participant_type == b.participant_type && a.extras() == b.extras();
}

std::expected<std::optional<std::uint64_t>, GroupInfoError> optional_u64_attr(const Node& node, std::string_view key) {
  auto text = text_of(node, key);
  if (!text) return std::optional<std::uint64_t>{};
  auto v = binary::parse_decimal_u64(*text);
  if (!v) return group_error(fmt::format("invalid '{}' attribute '{}': {}", key, *text, binary::message(v.error())));
  return std::optional<std::uint64_t>(*v);
}

std::expected<std::optional<std::uint32_t>, GroupInfoError> parse_group_trigger(const Node& node) {
  return bounded_attr(node, "trigger", 20);
}

std::expected<EphemeralSetting, GroupInfoError> parse_ephemeral_setting(const Node& element) {
  if (element.tag.view() != "ephemeral")
    return group_error(fmt::format("expected <ephemeral>, got <{}>", element.tag.view()));
  EphemeralSetting out;
  auto expiration = bounded_attr(element, "expiration", 2147483647);
  if (!expiration) return std::unexpected(expiration.error());
  out.expiration = *expiration;
  auto trigger = parse_group_trigger(element);
  if (!trigger) return std::unexpected(trigger.error());
  out.trigger = *trigger;
  return out;
}

std::expected<GroupParticipant, GroupInfoError> parse_group_participant(const Node& element) {
  if (element.tag.view() != "participant")
    return group_error(fmt::format("expected <participant>, got <{}>", element.tag.view()));
  AttrParser p(element);
  GroupParticipant out;
  auto jid = p.optional_jid("jid", false);
  if (!jid) return group_error("participant missing required 'jid' attribute");
  out.jid = std::move(*jid);
  out.phone_number = p.optional_jid("phone_number", false);
  out.lid = p.optional_jid("lid", false);
  out.username = text_of(element, "username");
  if (!out.username) out.username = text_of(element, "participant_username");
  out.participant_type =
      word_of<ParticipantType>(kParticipantTypes, text_of(element, "type")).value_or(ParticipantType::Member);
  AttrParser extra_attrs(element);
  GroupParticipantExtra extra;
  extra.participant_label = text_of(element, "participant_label");
  extra.group_history_sent = extra_attrs.optional_bool("group_history_sent", false);
  extra.display_name = text_of(element, "display_name");
  extra.addressable = extra_attrs.optional_bool("addressable", false).value_or(true);
  if (!extra_attrs.ok()) return group_error(extra_attrs.finish().error().message());
  auto mtime = optional_u64_attr(element, "participant_label_mtime");
  if (!mtime) return std::unexpected(mtime.error());
  extra.participant_label_mtime = *mtime;
  auto join = optional_u64_attr(element, "join_time");
  if (!join) return std::unexpected(join.error());
  extra.join_time = *join;
  if (!(extra == GroupParticipantExtra{})) out.extra = std::make_shared<const GroupParticipantExtra>(std::move(extra));
  return out;
}

std::expected<GroupInfo, GroupInfoError> parse_group_metadata(const Node& element) {
  const auto tag = element.tag.view();
  if (tag != "group" && tag != "community")
    return group_error(fmt::format("expected <group> or <community>, got <{}>", tag));
  GroupInfo g;
  auto id = group_address(element);
  if (!id) return std::unexpected(id.error());
  g.id = std::move(*id);
  g.subject = text_of(element, "subject");
  g.notify = text_of(element, "notify");
  if (auto mode = text_of(element, "addressing_mode"); mode && *mode != "pn") {
    if (*mode != "lid") return group_error(fmt::format("unknown AddressingMode: {}", *mode));
    g.addressing_mode = AddressingMode::Lid;
  }
  AttrParser p(element);  // its errors are dropped: malformed optional values read as absent
  g.creator = p.optional_jid("creator", false);
  g.creator_pn = p.optional_jid("creator_pn", false);
  g.creator_username = text_of(element, "creator_username");
  g.creator_country_code = text_of(element, "creator_country_code");
  g.creation = p.optional_u64("creation");
  g.p_v_id = text_of(element, "p_v_id");
  g.a_v_id = text_of(element, "a_v_id");
  g.open_thread_id = text_of(element, "open_thread_id");
  g.missing_participant_identification = has_child(element, "missing_participant_identification");
  g.s_t = p.optional_u64("s_t");
  g.s_o = p.optional_jid("s_o", false);
  g.s_o_pn = p.optional_jid("s_o_pn", false);
  g.s_o_username = text_of(element, "s_o_username");
  auto size = optional_u64_attr(element, "size");
  if (!size) return std::unexpected(size.error());
  if (*size) {
    if (**size > kMaxGroupParticipants)
      return group_error(fmt::format("'size' attribute exceeds {}: {}", kMaxGroupParticipants, **size));
    g.size = static_cast<std::uint32_t>(**size);
  }
  if (const auto* children = element.children()) {
    g.participants.reserve(4);
    for (const Node& c : *children) {
      if (c.tag.view() != "participant") continue;
      // Refused as soon as the bound is passed, not after the whole list was read.
      if (g.participants.size() >= kMaxGroupParticipants)
        return group_error(fmt::format("group-info participant count exceeds {}: {}", kMaxGroupParticipants,
                                       g.participants.size() + 1));
      auto member = parse_group_participant(c);
      if (!member) return std::unexpected(member.error());
      g.participants.push_back(std::move(*member));
    }
  }
  g.locked = has_child(element, "locked");
  g.announcement = has_child(element, "announcement");
  if (const Node* e = element.child_by_tag("ephemeral")) {
    auto setting = parse_ephemeral_setting(*e);
    if (!setting) return std::unexpected(setting.error());
    g.ephemeral = *setting;
  }
  if (const Node* approval = element.child_by_tag("membership_approval_mode")) {
    const Node* join = approval->child_by_tag("group_join");
    g.membership_approval_mode = join != nullptr && text_of(*join, "state") == "on";
  }
  g.member_add_mode = word_of<MemberAddMode>(kAddModes, child_content(element, "member_add_mode"));
  g.member_link_mode = word_of<MemberLinkMode>(kLinkModes, child_content(element, "member_link_mode"));
  if (const Node* d = element.child_by_tag("description")) {
    g.description = child_content(*d, "body");
    g.description_id = text_of(*d, "id");
    AttrParser dp(*d);
    g.description_participant = dp.optional_jid("participant", false);
    g.description_participant_pn = dp.optional_jid("participant_pn", false);
    g.description_participant_username = text_of(*d, "participant_username");
    g.description_t = lenient_u64(*d, "t");
  }
  if (const Node* parent = element.child_by_tag("parent")) {
    g.is_parent = true;
    g.default_membership_approval_mode = text_of(*parent, "default_membership_approval_mode") == "request_required";
  }
  if (const Node* linked = element.child_by_tag("linked_parent")) {
    AttrParser lp(*linked);
    g.linked_parent = lp.optional_jid("jid", false);
  }
  g.default_sub_group = has_child(element, "default_sub_group");
  g.general_chat = has_child(element, "general_chat");
  g.allow_non_admin_sub_group_creation = has_child(element, "allow_non_admin_sub_group_creation");
  g.no_frequently_forwarded = has_child(element, "no_frequently_forwarded");
  g.member_share_group_history_mode =
      word_of<MemberShareHistoryMode>(kShareModes, child_content(element, "member_share_group_history_mode"));
  if (const Node* growth = element.child_by_tag("growth_locked"))
    g.growth_locked =
        GrowthLocked{text_of(*growth, "type").value_or(""), lenient_u64(*growth, "expiration").value_or(0)};
  g.support = has_child(element, "support");
  if (const Node* s = element.child_by_tag("suspended")) {
    g.suspended = true;
    AttrParser sp(*s);
    g.can_auto_file = sp.optional_bool("can_auto_file", false);
    if (!sp.ok()) return group_error(sp.finish().error().message());
  }
  if (const Node* appeal = element.child_by_tag("appeal_status")) {
    auto type = text_of(*appeal, "type");
    if (!type) return group_error("appeal_status missing required 'type' attribute");
    g.appeal_status = word_of<GroupAppealStatus>(kAppeal, type);
    if (!g.appeal_status) return group_error(fmt::format("invalid appeal status '{}'", *type));
  }
  if (const Node* update = element.child_by_tag("appeal_update_time")) {
    auto value = optional_u64_attr(*update, "value");
    if (!value) return std::unexpected(value.error());
    if (!*value) return group_error("appeal_update_time missing required 'value' attribute");
    g.appeal_update_time = *value;
  }
  g.allow_admin_reports = has_child(element, "allow_admin_reports");
  g.hidden_group = has_child(element, "hidden_group");
  g.incognito = has_child(element, "incognito");
  g.group_history = has_child(element, "group_history");
  g.auto_add_disabled = has_child(element, "auto_add_disabled");
  g.capi = has_child(element, "capi");
  if (const Node* evolution = element.child_by_tag("evolution_version")) {
    auto value = bounded_attr(*evolution, "value", 100);
    if (!value) return std::unexpected(value.error());
    if (!*value) return group_error("evolution_version missing required 'value' attribute");
    g.evolution_version = *value;
  }
  g.group_safety_check = has_child(element, "group_safety_check");
  g.participant_label_enabled = has_child(element, "participant_label_enabled");
  if (const Node* sharing = element.child_by_tag("limit_sharing_enabled")) {
    g.limit_sharing_enabled = true;
    auto trigger = parse_group_trigger(*sharing);
    if (!trigger) return std::unexpected(trigger.error());
    g.limit_sharing_trigger = *trigger;
  }
  return g;
}

}  // namespace zadazi::iq
