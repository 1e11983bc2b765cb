#include "zadazi/iq/ab_props.h"

#include <map>

namespace zadazi::iq {

using binary::Node;
using binary::NodeBuilder;

namespace {

std::optional<std::string> text_attr(const Node& node, std::string_view key) {
  auto v = node.attr_string_owned(key);
  if (!v) return std::nullopt;
  return std::string(v->view());
}

// The integer-parse texts of the group reader, by failure.
std::expected<std::uint32_t, std::string> parse_u32_strict(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected(std::string("invalid digit found in string"));
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFu) return std::unexpected(std::string("number too large to fit in target type"));
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::optional<std::uint32_t> parse_ab_prop_u32(std::string_view text) noexcept {
  auto v = parse_u32_strict(text);
  if (!v) return std::nullopt;
  return *v;
}

InfoQuery build_ab_props_request(const AbPropsRequest& request) {
  NodeBuilder props("props");
  props.attr_str_core("protocol", "1");
  if (request.hash) props.attr_str_core("hash", *request.hash);
  if (request.refresh_id) props.attr_string_core("refresh_id", std::to_string(*request.refresh_id));
  return InfoQuery::new_get("abt", server_address(), std::vector<Node>{props.build()});
}

std::expected<AbPropsResponse, NodeParseError> parse_ab_props_response(
    const Node& reply, const std::optional<std::set<std::uint32_t>>& config_codes) {
  const Node* props = reply.child_by_tag("props");
  if (props == nullptr) return std::unexpected(NodeParseError::missing_child("props"));
  AbPropsResponse out;
  out.ab_key = text_attr(*props, "ab_key");
  out.hash = text_attr(*props, "hash");
  const auto u32 = [&](std::string_view key) -> std::optional<std::uint32_t> {
    auto t = text_attr(*props, key);
    return t ? parse_ab_prop_u32(*t) : std::nullopt;
  };
  out.refresh = u32("refresh");
  out.refresh_id = u32("refresh_id");
  out.delta_update = text_attr(*props, "delta_update") == std::optional<std::string>("true");
  const auto* children = props->children();
  if (children == nullptr) return out;
  for (const Node& prop : *children) {
    if (prop.tag.view() != "prop") continue;
    auto code_text = text_attr(prop, "config_code");
    auto code = code_text ? parse_ab_prop_u32(*code_text) : std::nullopt;
    if (!code) continue;
    if (config_codes && !config_codes->contains(*code)) continue;
    auto value = text_attr(prop, "config_value");
    if (!value) continue;
    out.props.emplace_back(*code, std::move(*value));
  }
  return out;
}

InfoQuery build_group_ab_props_request(const binary::Jid& group) {
  NodeBuilder props("props");
  props.attr_jid_core("group", group);
  return InfoQuery::new_get("abt", server_address(), std::vector<Node>{props.build()});
}

std::expected<GroupAbProps, std::string> parse_group_ab_props(const Node& reply) {
  const Node* props = reply.child_by_tag("props");
  if (props == nullptr) return std::unexpected(NodeParseError::missing_child("props").message());
  GroupAbProps out;
  out.hash = text_attr(*props, "hash");
  std::map<std::uint32_t, std::string> seen;
  const auto* children = props->children();
  if (children == nullptr) return out;
  for (const Node& prop : *children) {
    if (prop.tag.view() != "prop") continue;
    auto code_text = text_attr(prop, "config_code");
    auto value = text_attr(prop, "config_value");
    if (!code_text && !value) continue;
    if (!code_text || !value) return std::unexpected(std::string("incomplete group experiment property"));
    auto code = parse_u32_strict(*code_text);
    if (!code) return std::unexpected(std::move(code.error()));
    if (*code == 0) return std::unexpected(std::string("invalid group experiment code"));
    auto [it, fresh] = seen.try_emplace(*code, *value);
    if (fresh) {
      out.props.emplace_back(*code, std::move(*value));
    } else if (it->second != *value) {
      return std::unexpected(std::string("conflicting group experiment values"));
    }
  }
  return out;
}

}  // namespace zadazi::iq
