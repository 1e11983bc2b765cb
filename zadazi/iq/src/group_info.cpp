#include "zadazi/iq/group_info.h"

#include <fmt/format.h>

#include <charconv>

#include "zadazi/iq/node_attrs.h"
#include "zadazi/iq/node_parse_error.h"

namespace zadazi::iq {

using binary::Jid;
using binary::Node;

namespace {

std::unexpected<GroupInfoError> fail(std::string text) { return std::unexpected(GroupInfoError{std::move(text)}); }

std::string text_attr(const Node& node, std::string_view key) {
  const auto* v = node.attr(key);
  return v == nullptr ? std::string() : std::string(v->as_str().view());
}

// The group's address: an address value as it stands, a bare id on the group server.
std::optional<Jid> group_address(const Node& group) {
  const auto* v = group.attr("id");
  if (v == nullptr) return std::nullopt;
  if (v->is_jid()) {
    auto jid = v->to_jid();
    if (jid) return *jid;
    return std::nullopt;
  }
  const std::string_view text = v->text_view();
  if (text.empty()) return std::nullopt;
  if (text.find('@') != std::string_view::npos) {
    auto jid = v->to_jid();
    if (jid) return *jid;
    return std::nullopt;
  }
  return Jid(text, binary::JidServer::Group);
}

}  // namespace

std::expected<std::optional<std::uint64_t>, GroupInfoError> optional_u64_attr(const Node& node, std::string_view key) {
  const auto* v = node.attr(key);
  if (v == nullptr) return std::optional<std::uint64_t>{};
  const std::string text(v->as_str().view());
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return fail(fmt::format("invalid '{}' attribute '{}': {}", key, text, "empty text"));
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range)
    return fail(fmt::format("invalid '{}' attribute '{}': {}", key, text, "number too large"));
  if (ec != std::errc{} || ptr != digits.data() + digits.size())
    return fail(fmt::format("invalid '{}' attribute '{}': {}", key, text, "invalid digit"));
  return std::optional<std::uint64_t>(value);
}

InfoQuery build_group_info_request(const Jid& group) {
  InfoQuery q{.namespace_ = "w:g2", .query_type = InfoQueryType::Get, .to = group};
  q.content = std::vector<Node>{binary::NodeBuilder("query").attr_str_core("request", "interactive").build()};
  return q;
}

std::expected<GroupInfo, GroupInfoError> parse_group_info_response(const Node& reply) {
  GroupInfo info;
  const Node* group = reply.child_by_tag("group");
  if (group == nullptr) {
    group = reply.child_by_tag("community");
    info.is_community = group != nullptr;
  }
  if (group == nullptr) return fail("expected <group> or <community> in group info response");
  if (group->attr("id") == nullptr) return fail(NodeParseError::missing_attribute("id").message());
  auto jid = group_address(*group);
  if (!jid) return fail(fmt::format("invalid group id: {}", text_attr(*group, "id")));
  info.jid = std::move(*jid);
  info.subject = text_attr(*group, "subject");
  info.creator = jid_attr(*group, "creator");
  auto creation = optional_u64_attr(*group, "creation");
  if (!creation) return std::unexpected(std::move(creation.error()));
  info.creation = *creation;
  if (const auto* children = group->children()) {
    for (const Node& child : *children) {
      if (child.tag.view() != "participant") continue;
      auto member = jid_attr(child, "jid");
      if (!member) continue;
      info.participants.push_back({std::move(*member), jid_attr(child, "phone_number"), text_attr(child, "type")});
    }
  }
  return info;
}

}  // namespace zadazi::iq
