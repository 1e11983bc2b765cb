#include "zadazi/iq/tctoken_nodes.h"

#include <fmt/format.h>

#include "platform/log/log.h"
#include "zadazi/binary/attr_parser.h"

namespace zadazi::iq {

namespace {

binary::Node token_child(std::string_view tag, std::span<const std::uint8_t> token) {
  binary::NodeBuilder b(tag);
  b.bytes_content(binary::ByteContent(token.begin(), token.end()));
  return b.build();
}

}  // namespace

binary::Node tctoken_child_node(std::span<const std::uint8_t> token) { return token_child("tctoken", token); }
binary::Node cstoken_child_node(std::span<const std::uint8_t> token) { return token_child("cstoken", token); }

std::expected<std::vector<TcToken>, std::string> parse_privacy_token_notification(const binary::Node& notification) {
  const binary::Node* tokens = notification.child_by_tag("tokens");
  if (tokens == nullptr) return std::unexpected(std::string("<tokens> child not found"));
  std::vector<TcToken> out;
  const auto* children = tokens->children();
  if (children == nullptr) return out;
  for (const auto& token : *children) {
    if (token.tag.view() != "token") continue;
    const auto* type = token.attr("type");
    if (type == nullptr || type->as_str().view() != "trusted_contact") continue;
    const auto* t = token.attr("t");
    if (t == nullptr) return std::unexpected(std::string("missing required attribute t"));
    const auto text = t->as_str();
    const auto value = binary::parse_decimal_i64(text.view());
    if (!value)
      return std::unexpected(fmt::format("invalid timestamp '{}' in privacy_token notification: {}", text.view(),
                                         binary::int_error_message(value.error())));
    const auto* bytes = token.bytes();
    if (bytes == nullptr) {
      platform::log::warn("TcToken", "Notification token node has no binary content, skipping");
      continue;
    }
    out.push_back(TcToken{*bytes, *value});
  }
  return out;
}

}  // namespace zadazi::iq
