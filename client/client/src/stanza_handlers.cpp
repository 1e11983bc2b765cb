#include "internal/stanza_handlers.h"

#include "internal/stanza_ops.h"
#include "orvalis/client/client.h"
#include "orvalis/client/routing_state.h"
#include "orvalis/core/event_bus.h"
#include "orvalis/core/lifecycle.h"
#include "orvalis/errors/messaging_errors.h"
#include "orvalis/persistence/persistence_manager.h"
#include "orvalis/routing/ack_queue.h"
#include "orvalis/routing/drain.h"
#include "orvalis/routing/stanza_checks.h"
#include "orvalis/routing/stanza_response.h"
#include "platform/log/log.h"
#include "zadazi/binary/chatstate_error.h"
#include "zadazi/binary/node.h"
#include "zadazi/types/chat_state.h"

namespace orvalis::client {

using handlers::NotificationType;
using zadazi::binary::Node;
using zadazi::runtime::Task;

namespace {

constexpr std::string_view kNotification = "orvalis::handlers::notification";
constexpr std::string_view kIq = "orvalis::handlers::iq";
constexpr std::string_view kChatstate = "ChatstateHandler";

std::uint64_t generation_now(Client& client) {
  return client.lifecycle().generation_cell()->load(std::memory_order_acquire);
}

std::string attr_or_empty(const Node& node, std::string_view key) {
  const auto* value = node.attr(key);
  return value ? std::string(value->as_str().view()) : std::string();
}

// The group capture under the connection it arrived on; true when the notification may go on.
Task<bool> run_group_capture(Client& client, const HandlerHooks::CaptureBody& capture, const SharedReceived& stanza,
                             const NotificationContext& context) {
  auto cell = client.lifecycle().generation_cell();
  auto captured = co_await run_in_scope(context.scope, context.generation, cell,
                                        capture(client.shared_from_this(), node_of(stanza)));
  if (captured && !*captured) {
    platform::log::warn(kNotification, "Group notification capture failed; ACK withheld");
    co_return false;
  }
  // Abandoned, or finished after the connection moved on: its effects must not count.
  if (!captured || scope_retired(context.scope) || cell->load(std::memory_order_acquire) != context.generation) {
    platform::log::debug(kNotification,
                         "Group notification capture completed on a retired connection; effects withheld");
    co_return false;
  }
  co_return true;
}

class NotificationHandler final : public handlers::StanzaHandler {
 public:
  std::string_view tag() const noexcept override { return "notification"; }
  Task<bool> handle(std::shared_ptr<Client> client, SharedReceived stanza, bool& withhold_ack) const override {
    auto capture = co_await capture_notification(*client, stanza);
    if (capture.ended) {
      withhold_ack = true;
      co_return true;
    }
    NotificationContext context{client->routing().current_scope(), capture.generation.value_or(0)};
    if (!co_await dispatch_notification(*client, std::move(stanza), std::move(context))) withhold_ack = true;
    co_return true;
  }
};

class IqHandler final : public handlers::StanzaHandler {
 public:
  std::string_view tag() const noexcept override { return "iq"; }
  Task<bool> handle(std::shared_ptr<Client> client, SharedReceived stanza, bool&) const override {
    co_await handle_server_iq(*client, std::move(stanza));
    co_return true;
  }
};

class ReceiptHandler final : public handlers::StanzaHandler {
 public:
  std::string_view tag() const noexcept override { return "receipt"; }
  Task<bool> handle(std::shared_ptr<Client> client, SharedReceived stanza, bool&) const override {
    if (auto body = client->routing().hooks.receipt.get()) co_await (*body)(client, node_of(stanza));
    co_return true;
  }
};

class HookedHandler final : public handlers::StanzaHandler {
 public:
  HookedHandler(std::string_view tag, HookSlot<HandlerHooks::StanzaBody> HandlerHooks::*slot)
      : tag_(tag), slot_(slot) {}
  std::string_view tag() const noexcept override { return tag_; }
  Task<bool> handle(std::shared_ptr<Client> client, SharedReceived stanza, bool& withhold_ack) const override {
    auto body = (client->routing().hooks.*slot_).get();
    if (!body) {
      // Nobody acts on it yet: keep the acknowledgement back so that the server delivers it again.
      withhold_ack = true;
      co_return true;
    }
    co_return co_await (*body)(std::move(client), std::move(stanza), withhold_ack);
  }

 private:
  std::string_view tag_;
  HookSlot<HandlerHooks::StanzaBody> HandlerHooks::*slot_;
};

class ChatstateHandler final : public handlers::StanzaHandler {
 public:
  std::string_view tag() const noexcept override { return "chatstate"; }
  Task<bool> handle(std::shared_ptr<Client> client, SharedReceived stanza, bool& withhold_ack) const override {
    if (auto body = client->routing().hooks.chatstate.get())
      co_return co_await (*body)(std::move(client), std::move(stanza), withhold_ack);
    publish_chatstate(*client, stanza->node);
    co_return true;
  }

 private:
  static void publish_chatstate(Client& client, const Node& node) {
    namespace types = zadazi::types;
    auto parsed = types::parse_chatstate(node);
    if (std::holds_alternative<types::NoSenderWithTo>(parsed)) {
      platform::log::debug(kChatstate, "Ignoring self-echo chatstate");
      return;
    }
    if (std::holds_alternative<types::NoSenderWithoutTo>(parsed)) {
      platform::log::warn(kChatstate, "Failed to parse chatstate stanza: {}",
                          zadazi::binary::ChatstateStanzaError::missing_from().message());
      return;
    }
    if (const auto* wrong = std::get_if<types::NotChatState>(&parsed)) {
      platform::log::warn(kChatstate, "Failed to parse chatstate stanza: {}",
                          zadazi::binary::ChatstateStanzaError::unexpected_tag(wrong->tag).message());
      return;
    }
    const auto& state = std::get<types::ChatStateStanza>(parsed);
    const auto kind = state.kind == types::ChatStateKind::Composing   ? ChatstateKind::Typing
                      : state.kind == types::ChatStateKind::Recording ? ChatstateKind::RecordingAudio
                                                                      : ChatstateKind::Idle;
    if (platform::log::level_admitted(platform::log::Level::Debug)) {
      const MessageSource source = state.participant
                                       ? MessageSource{MessageSource::Group{state.from, *state.participant}}
                                       : MessageSource{MessageSource::User{state.from}};
      platform::log::debug(kChatstate, "{}", chatstate_received_line(state.kind, source));
    }
    auto& bus = client.event_bus();
    if (!bus.wants(event_kind_index(EventType::ChatPresence))) return;
    ChatPresenceEvent event{state.from, state.participant.value_or(state.from), false, state.participant.has_value(),
                            kind};
    bus.dispatch(ClientEvent{EventType::ChatPresence, std::move(event)});
  }
};

}  // namespace

Task<NotificationCapture> capture_notification(Client& client, SharedReceived stanza) {
  NotificationContext context{client.routing().current_scope(), generation_now(client)};
  NotificationCapture ended{true, std::nullopt};
  if (scope_retired(context.scope)) co_return ended;
  if (attr_text_is(stanza->node, "type", "w:gp2")) {
    if (auto capture = client.routing().hooks.group_capture.get()) {
      if (!co_await run_group_capture(client, *capture, stanza, context)) co_return ended;
    }
  }
  if (scope_retired(context.scope)) co_return ended;
  co_return NotificationCapture{false, context.generation};
}

Task<bool> dispatch_notification(Client& client, SharedReceived stanza, NotificationContext context) {
  const Node& node = stanza->node;
  const auto type_text = attr_or_empty(node, "type");
  auto type = handlers::parse_notification_type(type_text);
  if (type) {
    if (*type == NotificationType::Mediaretry) {
      platform::log::debug(kNotification, "Received mediaretry notification for msg {}", attr_or_empty(node, "id"));
      co_return true;
    }
    if (auto body = client.routing().hooks.notification(*type)) {
      const bool ok = co_await (*body)(client.shared_from_this(), node_of(stanza), std::move(context));
      // Only these two may keep the acknowledgement back.
      co_return ok || (*type != NotificationType::Devices && *type != NotificationType::WGp2);
    }
  }
  // No body for this type (or no type): the application may still read it.
  platform::log::debug(kNotification, "Unhandled notification type '{}', dispatching raw event", type_text);
  auto& bus = client.event_bus();
  if (bus.wants(event_kind_index(EventType::RawNotification)))
    bus.dispatch(ClientEvent{EventType::RawNotification, RawNotificationEvent{node_of(stanza)}});
  co_return true;
}

Task<void> handle_server_iq(Client& client, SharedReceived stanza) {
  if (scope_retired(client.routing().current_scope())) co_return;
  const Node& node = stanza->node;
  if (is_ping_request(node)) {
    platform::log::debug(kIq, "Received ping, sending pong.");
    zadazi::binary::NodeBuilder pong("iq");
    if (const auto* from = node.attr("from")) {
      if (auto to = from->to_jid()) pong.attr_to(*to);
    }
    pong.attr_string_core("id", attr_or_empty(node, "id")).attr_str_core("type", "result");
    auto reply = pong.build();
    auto sent = co_await client.send_node(reply);
    if (!sent) platform::log::warn(kIq, "Failed to send pong: {}", sent.error().message());
    co_return;
  }
  if (auto pairing = client.routing().hooks.pair_iq.get()) {
    if (co_await (*pairing)(client.shared_from_this(), node_of(stanza))) co_return;
  }
  if (attr_text_is(node, "type", "result"))
    platform::log::debug(kIq, "Received late IQ response (waiter already removed): {}",
                         zadazi::binary::node_log_summary(node));
  else
    platform::log::warn(kIq, "Received unhandled IQ: {}", zadazi::binary::node_log_summary(node));
}

void spawn_receipt_handler(Client& client, SharedReceived stanza) {
  auto body = client.routing().hooks.receipt.get();
  if (!body) return;
  client.runtime()->spawn_detached([](std::shared_ptr<Client> c, std::shared_ptr<const HandlerHooks::ReceiptBody> b,
                                      SharedReceived s) -> Task<void> {
    co_await (*b)(c, node_of(s));
  }(client.shared_from_this(), std::move(body), std::move(stanza)));
}

namespace {

// The stanza an envelope describes; addresses travel in their address form, as the stanza carried them.
Node envelope_node(const UndecryptableEnvelope& envelope) {
  zadazi::binary::NodeBuilder view(envelope.tag);
  for (const auto& [key, value] : envelope.attrs) {
    const bool address = key == "from" || key == "participant" || key == "recipient" || key == "to";
    if (address) {
      if (auto jid = zadazi::binary::parse_jid(value)) {
        view.attr_jid_core(key, *jid);
        continue;
      }
    }
    view.attr_string_core(key, value);
  }
  return view.build();
}

}  // namespace

std::optional<zadazi::base::Bytes> encode_message_transport_ack(Client& client, const Node& stanza) {
  auto device = client.persistence().device_snapshot();
  auto frame = encode_transport_ack(stanza, device ? device->row.pn : std::nullopt, false);
  if (!frame) {
    platform::log::warn("orvalis::client::node_io", "Failed to encode transport ack: {}", frame.error().message());
    return std::nullopt;
  }
  return std::move(*frame);
}

Task<void> send_transport_ack_for_undecryptable(Client& client, UndecryptableEnvelope envelope) {
  constexpr std::string_view kNodeIo = "orvalis::client::node_io";
  auto frame = encode_message_transport_ack(client, envelope_node(envelope));
  if (!frame) co_return;
  auto sent = co_await send_encoded_node(client, std::move(*frame));
  if (!sent && !is_connection_loss_error(sent.error()))
    platform::log::warn(kNodeIo, "Failed to send transport ack for undecryptable message: {}",
                        sent.error().debug_string());
}

bool spawn_undecryptable_ack(Client& client, UndecryptableEnvelope envelope) {
  return spawn_tracked_task(
      *client.runtime(), client.routing().connection_lock,
      [](std::shared_ptr<Client> c, UndecryptableEnvelope e) -> Task<void> {
        co_await send_transport_ack_for_undecryptable(*c, std::move(e));
      }(client.shared_from_this(), std::move(envelope)),
      client.shared_from_this());
}

void maybe_spawn_message_side_task(Client& client, MessageSideInfo info, const NackRequest& request) {
  constexpr std::string_view kReceipt = "Client/Receipt";
  auto stanza = envelope_node(info.envelope);
  const bool status = info.envelope.tag == "status" || is_status_broadcast(attr_address(stanza, "from"));
  if (status && !info.status_nack_accepted) {
    (void)spawn_undecryptable_ack(client, std::move(info.envelope));
    return;
  }
  const auto* id = stanza.attr("id");
  const std::string id_text = id ? std::string(id->as_str().view()) : std::string();
  auto device = client.persistence().device_snapshot();
  std::optional<zadazi::binary::Jid> own;
  if (device && device->row.pn) own = device->row.pn->to_non_ad();
  auto nack = build_stanza_nack(stanza, own, request);
  if (!nack) {
    platform::log::warn(kReceipt, "Failed to build nack for message {}: {}", id_text, nack.error().message());
    return;
  }
  if (platform::log::level_admitted(platform::log::Level::Debug)) {
    auto sender = attr_address(stanza, "participant");
    if (!sender) sender = attr_address(stanza, "from");
    platform::log::debug(kReceipt, "Sending nack (reason={}, code={}) for message {} from {}",
                         request.reason.debug_string(), request.reason.code(), id_text,
                         sender ? zadazi::binary::RedactedJid(*sender).to_string() : std::string());
  }
  (void)spawn_tracked_task(
      *client.runtime(), client.routing().connection_lock,
      [](std::shared_ptr<Client> c, Node n, std::string id) -> Task<void> {
        auto sent = co_await c->send_node(n);
        if (!sent && sent.error().kind() != ClientError::Kind::NotConnected)
          platform::log::warn("Client/Receipt", "Failed to send nack for message {}: {}", id, sent.error().message());
      }(client.shared_from_this(), std::move(*nack), id_text),
      client.shared_from_this());
}

std::shared_ptr<const handlers::StanzaHandler> make_notification_handler() {
  return std::make_shared<NotificationHandler>();
}
std::shared_ptr<const handlers::StanzaHandler> make_iq_handler() { return std::make_shared<IqHandler>(); }
std::shared_ptr<const handlers::StanzaHandler> make_receipt_handler() { return std::make_shared<ReceiptHandler>(); }
std::shared_ptr<const handlers::StanzaHandler> make_chatstate_handler() { return std::make_shared<ChatstateHandler>(); }
std::shared_ptr<const handlers::StanzaHandler> make_hooked_handler(
    std::string_view tag, HookSlot<HandlerHooks::StanzaBody> HandlerHooks::*slot) {
  return std::make_shared<HookedHandler>(tag, slot);
}

}  // namespace orvalis::client
