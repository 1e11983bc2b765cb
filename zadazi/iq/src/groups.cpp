#include "zadazi/iq/groups.h"

#include <fmt/format.h>

#include <random>

#include "platform/log/log.h"
#include "zadazi/binary/attr_parser.h"
#include "zadazi/iq/node_parse_error.h"

namespace zadazi::iq {

using binary::Jid;
using binary::Node;
using binary::NodeBuilder;

namespace {

constexpr std::string_view kNs = "w:g2";

std::unexpected<GroupInfoError> groups_error(std::string text) {
  return std::unexpected(GroupInfoError{std::move(text)});
}

std::string lower_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

InfoQuery set_to(const Jid& to, Node child) { return InfoQuery::create(kNs, to, std::vector<Node>{std::move(child)}); }
InfoQuery get_to(const Jid& to, Node child) { return InfoQuery::new_get(kNs, to, std::vector<Node>{std::move(child)}); }

Node participant_option(const GroupParticipantOptions& p, bool phone_for_lid_only) {
  NodeBuilder b("participant");
  b.attr_string_core("jid", p.jid.to_string());
  if (p.phone_number && (!phone_for_lid_only || p.jid.server == binary::JidServer::Lid))
    b.attr_string_core("phone_number", p.phone_number->to_string());
  if (p.privacy_token) b.children({NodeBuilder("privacy").text_content(lower_hex(*p.privacy_token)).build()});
  return b.build();
}

const Node* metadata_element(const Node& reply) {
  if (const Node* g = reply.child_by_tag("group")) return g;
  return reply.child_by_tag("community");
}

std::optional<std::optional<std::string>> optional_text(const Node& node, std::string_view key) {
  const auto* v = node.attr(key);
  if (v == nullptr) return std::optional<std::string>{};
  return std::optional<std::string>(v->as_str().str());
}

}  // namespace

Jid group_server_address() { return Jid("", binary::JidServer::Group); }

Node build_group_create_node(const GroupCreateOptions& o) {
  static thread_local std::mt19937 random{std::random_device{}()};
  return build_group_create_node(o, static_cast<std::uint32_t>(random()));
}

Node build_group_create_node(const GroupCreateOptions& o, std::uint32_t description_id) {
  std::vector<Node> children;
  if (o.member_link_mode)
    children.push_back(
        NodeBuilder("member_link_mode").text_content(*o.member_link_mode ? "all_member_link" : "admin_link").build());
  if (o.member_add_mode)
    children.push_back(
        NodeBuilder("member_add_mode").text_content(*o.member_add_mode ? "all_member_add" : "admin_add").build());
  for (const auto& p : o.participants) children.push_back(participant_option(p, false));
  if (o.ephemeral_expiration)
    children.push_back(
        NodeBuilder("ephemeral").attr_string_core("expiration", std::to_string(*o.ephemeral_expiration)).build());
  if (o.membership_approval_mode)
    children.push_back(
        NodeBuilder("membership_approval_mode")
            .children(
                {NodeBuilder("group_join").attr_str_core("state", *o.membership_approval_mode ? "on" : "off").build()})
            .build());
  if (o.linked_parent) {
    children.push_back(NodeBuilder("linked_parent").attr_jid_core("jid", *o.linked_parent).build());
    if (o.is_parent)
      platform::log::warn("zadazi::iq::groups",
                          "GroupCreateOptions has both linked_parent={} and is_parent=true (closed={}, "
                          "allow_non_admin_sub_group_creation={}, create_general_chat={}); dropping parent-only flags",
                          binary::RedactedJid(*o.linked_parent).to_string(), o.closed,
                          o.allow_non_admin_sub_group_creation, o.create_general_chat);
  } else if (o.is_parent) {
    NodeBuilder parent("parent");
    if (o.closed) parent.attr_str_core("default_membership_approval_mode", "request_required");
    children.push_back(parent.build());
    if (o.allow_non_admin_sub_group_creation)
      children.push_back(NodeBuilder("allow_non_admin_sub_group_creation").build());
    if (o.create_general_chat) children.push_back(NodeBuilder("create_general_chat").build());
  }
  if (o.hidden_group) children.push_back(NodeBuilder("hidden_group").build());
  if (o.description)
    children.push_back(NodeBuilder("description")
                           .attr_string_core("id", fmt::format("{:08X}", description_id))
                           .children({NodeBuilder("body").text_content(*o.description).build()})
                           .build());
  NodeBuilder create("create");
  create.attr_str_core("subject", o.subject);
  if (!children.empty()) create.children(std::move(children));
  return create.build();
}

InfoQuery build_group_create_request(const GroupCreateOptions& options) {
  return set_to(group_server_address(), build_group_create_node(options));
}

InfoQuery build_group_info_request(const Jid& group, std::optional<std::string_view> phash) {
  NodeBuilder q("query");
  q.attr_str_core("request", "interactive");
  if (phash) q.attr_str_core("phash", *phash);
  return get_to(group, q.build());
}

InfoQuery build_invite_code_info_request(std::string_view code) {
  return get_to(group_server_address(), NodeBuilder("invite").attr_str_core("code", code).build());
}

InfoQuery build_join_by_invite_code_request(std::string_view code) {
  return set_to(group_server_address(), NodeBuilder("invite").attr_str_core("code", code).build());
}

InfoQuery build_invite_link_request(const Jid& group, bool reset) {
  return reset ? set_to(group, Node("invite")) : get_to(group, Node("invite"));
}

InfoQuery build_leave_group_request(const Jid& group) {
  return set_to(group_server_address(),
                NodeBuilder("leave").children({NodeBuilder("group").attr_jid_core("id", group).build()}).build());
}

InfoQuery build_member_add_mode_request(const Jid& group, bool all_members) {
  return set_to(group,
                NodeBuilder("member_add_mode").text_content(all_members ? "all_member_add" : "admin_add").build());
}

InfoQuery build_locked_request(const Jid& group, bool locked) {
  return set_to(group, Node(locked ? "locked" : "unlocked"));
}

InfoQuery build_announcement_request(const Jid& group, bool announcement_only) {
  return set_to(group, Node(announcement_only ? "announcement" : "not_announcement"));
}

InfoQuery build_ephemeral_request(const Jid& group, std::uint32_t expiration, std::optional<std::uint32_t> trigger) {
  if (expiration == 0) return set_to(group, Node("not_ephemeral"));
  NodeBuilder b("ephemeral");
  b.attr_string_core("expiration", std::to_string(expiration));
  if (trigger && *trigger <= 20) b.attr_string_core("trigger", std::to_string(*trigger));
  return set_to(group, b.build());
}

InfoQuery build_membership_approval_mode_request(const Jid& group, bool on) {
  return set_to(group, NodeBuilder("membership_approval_mode")
                           .children({NodeBuilder("group_join").attr_str_core("state", on ? "on" : "off").build()})
                           .build());
}

InfoQuery build_set_subject_request(const Jid& group, std::string_view subject) {
  return set_to(group, NodeBuilder("subject").text_content(subject).build());
}

InfoQuery build_set_description_request(const Jid& group, std::string_view id, std::optional<std::string_view> prev,
                                        std::optional<std::string_view> body) {
  NodeBuilder b("description");
  b.attr_str_core("id", id);
  if (!body) b.attr_str_core("delete", "true");
  if (prev) b.attr_str_core("prev", *prev);
  if (body) b.children({NodeBuilder("body").text_content(*body).build()});
  return set_to(group, b.build());
}

InfoQuery build_add_participants_request(const Jid& group, std::span<const AddParticipant> participants) {
  std::vector<Node> children;
  children.reserve(participants.size());
  for (const auto& p : participants) children.push_back(participant_option(p, true));
  return set_to(group, NodeBuilder("add").children(std::move(children)).build());
}

InfoQuery build_participant_change_iq(const Jid& group, std::string_view action, std::span<const Jid> participants,
                                      bool linked_groups) {
  std::vector<Node> children;
  children.reserve(participants.size());
  for (const Jid& p : participants) children.push_back(NodeBuilder("participant").attr_jid_core("jid", p).build());
  NodeBuilder b(action);
  if (linked_groups) b.attr_str_core("linked_groups", "true");
  b.children(std::move(children));
  return set_to(group, b.build());
}

std::expected<std::optional<GroupInfo>, GroupInfoError> parse_group_info_response(const Node& reply) {
  const Node* element = metadata_element(reply);
  if (element == nullptr) return std::optional<GroupInfo>{};
  auto info = parse_group_metadata(*element);
  if (!info) return std::unexpected(info.error());
  return std::optional<GroupInfo>(std::move(*info));
}

std::expected<GroupInfo, GroupInfoError> parse_invite_code_info_response(const Node& reply) {
  const Node* element = metadata_element(reply);
  if (element == nullptr) return groups_error("missing group or community invite result");
  return parse_group_metadata(*element);
}

std::expected<GroupInfo, GroupInfoError> parse_create_group_response(const GroupCreateOptions& options,
                                                                     const Node& reply) {
  const Node* element = metadata_element(reply);
  if (element == nullptr) return groups_error("missing group or community create result");
  auto info = parse_group_metadata(*element);
  if (!info) return info;
  if (!info->linked_parent && !options.linked_parent && options.is_parent) {
    info->is_parent = true;
    info->default_membership_approval_mode = info->default_membership_approval_mode || options.closed;
    info->allow_non_admin_sub_group_creation =
        info->allow_non_admin_sub_group_creation || options.allow_non_admin_sub_group_creation;
  }
  info->hidden_group = info->hidden_group || options.hidden_group;
  return info;
}

std::expected<std::string, GroupInfoError> parse_invite_link_response(const Node& reply) {
  const Node* invite = reply.child_by_tag("invite");
  if (invite == nullptr) return groups_error(NodeParseError::missing_child("invite").message());
  const auto* code = invite->attr("code");
  if (code == nullptr) return groups_error(NodeParseError::missing_attribute("code").message());
  return fmt::format("{}{}", kGroupInviteLinkPrefix, code->as_str().view());
}

std::expected<JoinGroupResult, GroupInfoError> parse_join_group_response(const Node& reply) {
  JoinGroupResult out;
  const Node* found = metadata_element(reply);
  if (found == nullptr) {
    found = reply.child_by_tag("membership_approval_request");
    out.kind = JoinGroupResult::Kind::PendingApproval;
  }
  if (found == nullptr)
    return groups_error("expected <group>, <community>, or <membership_approval_request> in join response");
  const auto* jid = found->attr("jid");
  if (jid == nullptr) return groups_error(NodeParseError::missing_attribute("jid").message());
  auto parsed = jid->to_jid();
  if (!parsed) return groups_error(fmt::format("invalid group jid: {}", parsed.error().message()));
  out.group = std::move(*parsed);
  return out;
}

std::expected<ParticipantChangeResult, GroupInfoError> parse_participant_change_result(const Node& participant) {
  if (participant.tag.view() != "participant")
    return groups_error(fmt::format("expected <participant>, got <{}>", participant.tag.view()));
  binary::AttrParser p(participant);
  ParticipantChangeResult out;
  auto jid = p.optional_jid("jid", false);
  if (!jid) return groups_error("participant missing required 'jid' attribute");
  out.jid = std::move(*jid);
  out.type = *optional_text(participant, "type");
  out.error = *optional_text(participant, "error");
  out.phone_number = p.optional_jid("phone_number", false);
  out.username = *optional_text(participant, "username");
  if (const Node* add = participant.child_by_tag("add_request")) {
    const auto* code = add->attr("code");
    if (code == nullptr) return groups_error("<add_request> missing required 'code' attribute");
    const auto* expiration = add->attr("expiration");
    if (expiration == nullptr) return groups_error("<add_request> missing required 'expiration' attribute");
    auto value = binary::parse_decimal_u64(expiration->as_str().view());
    if (!value)
      return groups_error(fmt::format("<add_request> 'expiration' is not a u64: {}", binary::message(value.error())));
    out.add_request = AddRequest{code->as_str().str(), *value};
  }
  return out;
}

std::expected<std::vector<ParticipantChangeResult>, GroupInfoError> parse_participant_change_response(
    const Node& reply, std::string_view action) {
  const Node* element = reply.child_by_tag(action);
  if (element == nullptr) return groups_error(NodeParseError::missing_child(std::string(action)).message());
  std::vector<ParticipantChangeResult> out;
  out.reserve(4);
  if (const auto* children = element->children()) {
    for (const Node& c : *children) {
      if (c.tag.view() != "participant") continue;
      auto r = parse_participant_change_result(c);
      if (!r) return std::unexpected(r.error());
      out.push_back(std::move(*r));
    }
  }
  return out;
}

}  // namespace zadazi::iq
