#include "zadazi/iq/blocklist.h"

#include <fmt/format.h>

#include <array>

#include "internal/word_table.h"
#include "platform/log/log.h"
#include "zadazi/binary/attr_parser.h"

namespace zadazi::iq {

using binary::Node;
using binary::NodeBuilder;

namespace {

constexpr std::array<std::string_view, 8> kPrivacyValues{
    "all", "contacts", "none", "contact_blacklist", "match_last_seen", "known", "off", "on_standard"};

}  // namespace

std::expected<BlocklistEntry, std::string> parse_blocklist_item(const Node& item) {
  if (item.tag.view() != "item") return std::unexpected(fmt::format("expected <item>, got <{}>", item.tag.view()));
  binary::AttrParser p(item);
  auto jid = p.optional_jid("jid", false);
  if (!jid) return std::unexpected(std::string("missing required attribute 'jid'"));
  return BlocklistEntry{std::move(*jid), p.optional_u64("t")};
}

std::vector<BlocklistEntry> parse_blocklist_response(const Node& reply) {
  const Node* list = reply.child_by_tag("list");
  const Node& container = list != nullptr ? *list : reply;
  std::vector<BlocklistEntry> out;
  const auto* children = container.children();
  if (children == nullptr) return out;
  for (const Node& c : *children) {
    if (c.tag.view() != "item") continue;
    auto entry = parse_blocklist_item(c);
    if (!entry) {
      platform::log::warn("blocklist", "Failed to parse blocklist entry: {}", entry.error());
      continue;
    }
    out.push_back(std::move(*entry));
  }
  return out;
}

Node build_blocklist_item_node(const BlocklistChange& change) {
  NodeBuilder b("item");
  b.attr_jid_core("jid", change.jid);
  b.attr_str_core("action", change.action == BlocklistAction::Block ? "block" : "unblock");
  if (change.pn_jid) b.attr_jid_core("pn_jid", *change.pn_jid);
  return b.build();
}

InfoQuery build_blocklist_change_request(const BlocklistChange& change) {
  return InfoQuery::create("blocklist", server_address(), std::vector<Node>{build_blocklist_item_node(change)});
}

InfoQuery build_blocklist_request() { return InfoQuery::new_get("blocklist", server_address(), {}); }

InfoQuery build_privacy_settings_request() {
  return InfoQuery::new_get("privacy", server_address(), std::vector<Node>{Node("privacy")});
}

PrivacyValue privacy_value_from_wire(std::string_view text) {
  if (auto name = iq_internal::word_index<PrivacyValueName>(kPrivacyValues, text)) return *name;
  return std::string(text);
}

std::string_view privacy_value_wire_text(const PrivacyValue& value) noexcept {
  if (const auto* name = std::get_if<PrivacyValueName>(&value)) return kPrivacyValues[static_cast<std::size_t>(*name)];
  return std::get<std::string>(value);
}

std::string_view privacy_category_wire_text(const PrivacyCategory& category) noexcept {
  if (const auto* name = std::get_if<PrivacyCategoryName>(&category)) return privacy_category_wire_name(*name);
  return std::get<std::string>(category);
}

InfoQuery build_privacy_setting_request(const PrivacySettingChange& change) {
  NodeBuilder category("category");
  category.attr_str_core("name", privacy_category_wire_text(change.category));
  category.attr_str_core("value", privacy_value_wire_text(change.value));
  NodeBuilder privacy("privacy");
  if (change.dhash) {
    privacy.attr_str_core("addressing_mode", "lid");
    category.attr_str_core("dhash", *change.dhash);
    std::vector<Node> users;
    users.reserve(change.users.size());
    for (const auto& u : change.users) {
      NodeBuilder user("user");
      user.attr_str_core("action", u.action == PrivacyUserAction::Add ? "add" : "remove");
      user.attr_jid_core("jid", u.jid);
      if (u.pn_jid) user.attr_jid_core("pn_jid", *u.pn_jid);
      users.push_back(user.build());
    }
    if (!users.empty()) category.children(std::move(users));
  }
  privacy.children({category.build()});
  return InfoQuery::create("privacy", server_address(), std::vector<Node>{privacy.build()});
}

std::optional<std::string> parse_privacy_setting_dhash(const Node& reply) {
  const Node* privacy = reply.child_by_tag("privacy");
  const Node* category = privacy == nullptr ? nullptr : privacy->child_by_tag("category");
  if (category == nullptr) return std::nullopt;
  const auto* dhash = category->attr("dhash");
  if (dhash == nullptr) return std::nullopt;
  return dhash->as_str().str();
}

}  // namespace zadazi::iq
