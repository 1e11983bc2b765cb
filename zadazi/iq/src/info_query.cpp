#include "zadazi/iq/info_query.h"

#include <fmt/format.h>

#include <array>

#include "platform/log/log.h"

namespace zadazi::iq {

std::string_view info_query_type_name(InfoQueryType type) noexcept {
  return type == InfoQueryType::Get ? "get" : "set";
}

binary::Jid server_address() { return binary::Jid("", binary::JidServer::Pn); }

binary::Node build_iq_node(const RequestIdGenerator& ids, InfoQuery query, std::optional<std::string> explicit_id) {
  binary::Node node("iq");
  node.attrs.reserve(query.target && !query.target->user.view().empty() ? 5 : 4);
  const std::string id = explicit_id ? std::move(*explicit_id) : ids.next_id();
  node.attrs.push_back({"id", binary::NodeValue::text(base::SmallString(id))});
  node.attrs.push_back({"xmlns", binary::NodeValue::text(base::SmallString(query.namespace_))});
  node.attrs.push_back({"type", binary::NodeValue::text(base::SmallString(info_query_type_name(query.query_type)))});
  node.attrs.push_back({"to", binary::NodeValue::jid(query.to)});
  if (query.target && !query.target->user.view().empty())
    node.attrs.push_back({"target", binary::NodeValue::jid(*query.target)});
  node.content = std::move(query.content);
  return node;
}

bool report_unread_iq_error_detail(const binary::Node& error, std::atomic<bool>& reported) {
  static constexpr std::array<std::string_view, 4> kRead{"code", "text", "type", "backoff"};
  std::string attributes;
  for (const auto& attr : error.attrs) {
    const std::string_view key = attr.key.view();
    bool read = false;
    for (auto k : kRead) read = read || key == k;
    if (read) continue;
    if (!attributes.empty()) attributes += ", ";
    attributes += key;
  }
  std::string children;
  if (const auto* list = error.children()) {
    for (const auto& child : *list) {
      if (!children.empty()) children += ", ";
      children += child.tag.view();
    }
  }
  std::string_view payload = "none";
  if (const auto* bytes = std::get_if<binary::ByteContent>(&error.content); bytes && !bytes->empty()) payload = "bytes";
  if (const auto* text = std::get_if<base::SmallString>(&error.content); text && !text->view().empty())
    payload = "text";
  if (attributes.empty() && children.empty() && payload == "none") return false;
  if (reported.exchange(true, std::memory_order_relaxed)) return false;
  platform::log::warn("zadazi::request",
                      "IQ error carries detail this parser does not read: attributes={} children={} payload={}. Not "
                      "lost \u2014 read them off the stanza itself. Names only, no values, since a value can hold a "
                      "JID. Reported once per process.",
                      fmt::format("[{}]", attributes), fmt::format("[{}]", children), payload);
  return true;
}

bool report_unread_iq_error_detail(const binary::Node& error) {
  static std::atomic<bool> reported{false};
  return report_unread_iq_error_detail(error, reported);
}

}  // namespace zadazi::iq
