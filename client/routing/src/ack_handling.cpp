#include "orvalis/routing/ack_handling.h"

#include <charconv>

#include "orvalis/routing/stanza_checks.h"
#include "platform/log/log.h"

namespace orvalis::client {

using zadazi::binary::Node;

namespace {

constexpr std::string_view kAckTarget = "Client/Ack";

std::optional<std::string> attr_text(const Node& node, std::string_view key) {
  const auto* v = node.attr(key);
  if (!v) return std::nullopt;
  return std::string(v->as_str().view());
}

std::string ack_text(const Node& ack) { return zadazi::binary::node_log_summary(ack); }

}  // namespace

std::optional<std::chrono::sys_seconds> read_ack_time(std::string_view text) noexcept {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text[0] == '+' || text[0] == '-') return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return std::chrono::sys_seconds(std::chrono::seconds(negative ? -value : value));
}

std::optional<WaiterEntry> handle_ack_stanza(AckContext& ctx, const Node& ack) {
  const auto id = attr_text(ack, "id");
  const auto error = attr_text(ack, "error");
  if (error) {
    if (*error == "463") {
      platform::log::warn(kAckTarget,
                          "Received 463 (MissingTcToken) nack: {}. The recipient requires a valid tctoken or cstoken. "
                          "This may indicate a reachout timelock on the account.",
                          ack_text(ack));
    } else if (*error == "479") {
      platform::log::warn(kAckTarget,
                          "Received 479 (SmaxInvalid) nack: {}. A stanza field has an incorrect format (e.g. wrong "
                          "JID format or content type).",
                          ack_text(ack));
    } else {
      platform::log::warn(kAckTarget,
                          "Received nack: {}; the message was likely not delivered (e.g. 400 = malformed stanza, 404 = "
                          "recipient not found, 503 = service unavailable).",
                          ack_text(ack));
    }
  }
  if (!id) return std::nullopt;
  if (ctx.wants_message_ack_events()) {
    MessageAckEvent event;
    event.id = *id;
    event.ack_class = attr_text(ack, "class");
    event.from = attr_address(ack, "from");
    if (const auto t = attr_text(ack, "t")) event.time = read_ack_time(*t);
    event.error = error;
    ctx.publish_message_ack(std::move(event));
  }
  return ctx.ack_waiters().take(*id);
}

void check_phash(AckContext& ctx, const Node& ack, PhashCheck check) {
  const auto phash = attr_text(ack, "phash");
  if (!phash || *phash == check.expected_hash) return;
  if (check.generation && *check.generation != ctx.current_generation()) return;
  ctx.start_phash_repair(std::move(check), attr_text(ack, "id"), *phash);
}

void resolve_ack_waiter(AckContext& ctx, const SharedNode& ack) {
  if (attr_text_is(*ack, "refresh_lid", "true")) {
    if (auto from = attr_address(*ack, "from")) ctx.refresh_lid(*from);
  }
  auto entry = handle_ack_stanza(ctx, *ack);
  if (!entry) return;
  if (auto* node = std::get_if<NodeWaiter>(&entry->waiter)) {
    ctx.note_link_join_ack(*ack);
    if (!node->reply.send(ack))
      platform::log::warn(kAckTarget, "Failed to send ACK response to waiter: {}", ack_text(*ack));
  } else if (std::holds_alternative<StreamingWaiter>(entry->waiter)) {
    platform::log::warn("Client/IQ", "ack id collided with a pending streaming IQ waiter; dropping the waiter");
  } else {
    check_phash(ctx, *ack, std::get<PhashCheck>(std::move(entry->waiter)));
  }
}

}  // namespace orvalis::client
