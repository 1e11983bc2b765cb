#include "orvalis/routing/stanza_checks.h"

#include "platform/log/log.h"
#include "zadazi/iq/node_attrs.h"
#include "zadazi/stanza/message_info.h"

namespace orvalis::client {

using handlers::StanzaTag;
using zadazi::binary::Jid;
using zadazi::binary::JidServer;
using zadazi::binary::Node;

std::optional<Jid> attr_address(const Node& node, std::string_view key) { return zadazi::iq::jid_attr(node, key); }

bool is_newsletter_address(const std::optional<Jid>& jid) noexcept {
  return jid && jid->server == JidServer::Newsletter;
}

bool is_status_broadcast(const std::optional<Jid>& jid) noexcept {
  return jid && zadazi::stanza::is_status_broadcast(*jid);
}

bool attr_text_is(const Node& node, std::string_view key, std::string_view text) {
  const auto* v = node.attr(key);
  if (!v) return false;
  if (v->is_text()) return v->text_view() == text;
  return v->as_str().view() == text;
}

bool needs_transport_ack(const Node& stanza, std::optional<StanzaTag> tag) {
  if (!stanza.attr("id") || !stanza.attr("from") || !tag) return false;
  switch (*tag) {
    case StanzaTag::Call:
    case StanzaTag::Notification:
    case StanzaTag::Receipt:
      return true;
    case StanzaTag::Message: {
      const auto from = attr_address(stanza, "from");
      return is_newsletter_address(from) || is_status_broadcast(from);
    }
    case StanzaTag::Status:
      return !is_newsletter_address(attr_address(stanza, "from"));
    default:
      return false;
  }
}

bool takes_ordered_group_path(std::uint8_t group_notification_mode, const Node& stanza) {
  return group_notification_mode == 0 && stanza.tag.view() == "notification" && attr_text_is(stanza, "type", "w:gp2") &&
         attr_address(stanza, "from").has_value();
}

bool process_inline(const InlineSettings& settings, const Node& stanza) {
  const auto tag = handlers::parse_stanza_tag(stanza.tag.view());
  if (!tag) return false;
  switch (*tag) {
    case StanzaTag::Ack:
      return !settings.raw_stanzas && !settings.ack_event_wanted;
    case StanzaTag::Receipt:
      if (settings.direct_ack || settings.raw_stanzas) return false;
      return !settings.receipt_event_wanted;
    case StanzaTag::Notification:
      return takes_ordered_group_path(settings.group_notification_mode, stanza);
    case StanzaTag::Status:
      return !is_newsletter_address(attr_address(stanza, "from"));
    case StanzaTag::Failure:
    case StanzaTag::Ib:
    case StanzaTag::Message:
    case StanzaTag::StreamError:
    case StanzaTag::Success:
      return true;
    default:
      return false;
  }
}

void InterceptorList::add(std::shared_ptr<StanzaInterceptor> interceptor) {
  std::unique_lock lock(lock_);
  auto next = std::make_shared<List>(*list_);
  next->push_back(std::move(interceptor));
  list_ = std::move(next);
  count_.store(list_->size(), std::memory_order_release);
}

bool InterceptorList::run(const SharedReceived& stanza) const {
  std::shared_ptr<const List> list;
  {
    std::shared_lock lock(lock_);
    list = list_;
  }
  for (const auto& interceptor : *list) {
    if (interceptor->intercept(stanza)) {
      platform::log::debug("Client/Recv", "Stanza <{}> taken by an interceptor", stanza->node.tag.view());
      return true;
    }
  }
  return false;
}

bool is_iq_reply(const zadazi::binary::Node& node) {
  if (node.tag.view() != "iq" || !node.attr("id")) return false;
  return attr_text_is(node, "type", "result") || attr_text_is(node, "type", "error");
}

bool is_ping_request(const zadazi::binary::Node& node) {
  if (node.tag.view() != "iq" || !attr_text_is(node, "type", "get")) return false;
  return node.child_by_tag("ping") != nullptr || attr_text_is(node, "xmlns", "urn:xmpp:ping");
}

}  // namespace orvalis::client
