#include "zadazi/iq/tctoken_request.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <limits>

#include "platform/log/log.h"
#include "zadazi/iq/node_parse_error.h"
#include "zadazi/iq/timestamp_parse_error.h"

namespace zadazi::iq {

using binary::Jid;
using binary::Node;

namespace {

constexpr std::string_view kLog = "TcToken";

std::unexpected<TcTokenReplyError> fail(std::string text) {
  return std::unexpected(TcTokenReplyError{std::move(text)});
}

// An optional single sign, then digits only.
// Fails with the integer parse error's kind, as the standard reader names it.
std::expected<std::int64_t, binary::IntErrorKind> signed_seconds(std::string_view text) {
  using binary::IntErrorKind;
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (text.empty()) return std::unexpected(IntErrorKind::Empty);
  if (digits.empty()) return std::unexpected(IntErrorKind::InvalidDigit);
  for (char c : digits)
    if (c < '0' || c > '9') return std::unexpected(IntErrorKind::InvalidDigit);
  const IntErrorKind overflow = negative ? IntErrorKind::NegOverflow : IntErrorKind::PosOverflow;
  // The magnitude is read unsigned so that the most negative value fits.
  std::uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec != std::errc{} || ptr != digits.data() + digits.size()) return std::unexpected(overflow);
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative) {
    if (magnitude > kMax) return std::unexpected(overflow);
    return static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax + 1) return std::unexpected(overflow);
  if (magnitude == kMax + 1) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(magnitude);
}

}  // namespace

Node build_tctoken_node(std::span<const Jid> contacts, std::int64_t now_unix_seconds) {
  std::vector<Node> tokens;
  tokens.reserve(contacts.size());
  for (const Jid& contact : contacts)
    tokens.push_back(binary::NodeBuilder("token")
                         .attr_jid_core("jid", contact)
                         .attr_i64("t", now_unix_seconds)
                         .attr_str_core("type", "trusted_contact")
                         .build());
  return binary::NodeBuilder("tokens").children(std::move(tokens)).build();
}

InfoQuery build_tctoken_request(std::span<const Jid> contacts, std::int64_t now_unix_seconds) {
  InfoQuery q{.namespace_ = "privacy", .query_type = InfoQueryType::Set, .to = server_address()};
  q.content = std::vector<Node>{build_tctoken_node(contacts, now_unix_seconds)};
  return q;
}

std::expected<std::vector<IssuedTcToken>, TcTokenReplyError> parse_tctoken_response(const Node& reply) {
  const Node* tokens = reply.child_by_tag("tokens");
  if (tokens == nullptr) return fail(NodeParseError::missing_child("tokens").message());
  std::vector<IssuedTcToken> out;
  const auto* children = tokens->children();
  if (children == nullptr) return out;
  for (const Node& token : *children) {
    if (token.tag.view() != "token") continue;
    const auto* type = token.attr("type");
    if (type == nullptr || type->as_str().view() != "trusted_contact") continue;
    const auto* jid_value = token.attr("jid");
    if (jid_value == nullptr) return fail(NodeParseError::missing_attribute("jid").message());
    auto jid = jid_value->to_jid();
    if (!jid) return fail(fmt::format("invalid token jid: {}", jid_value->as_str().view()));
    const auto* t = token.attr("t");
    if (t == nullptr) return fail(NodeParseError::missing_attribute("t").message());
    const std::string t_text(t->as_str().view());
    auto seconds = signed_seconds(t_text);
    if (!seconds) return fail(TimestampParseError{t_text, seconds.error()}.message());
    const auto* bytes = token.bytes();
    if (bytes == nullptr) {
      platform::log::warn(kLog, "tctoken reply token has no binary content, skipping");
      continue;
    }
    out.push_back({std::move(*jid), std::vector<std::uint8_t>(bytes->begin(), bytes->end()), *seconds});
  }
  return out;
}

}  // namespace zadazi::iq
