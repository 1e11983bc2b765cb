#include "internal/inbound_road.h"

#include "internal/client_impl.h"
#include "internal/lifecycle_nodes.h"
#include "internal/presence_handler.h"
#include "internal/stanza_handlers.h"
#include "orvalis/client/client.h"
#include "orvalis/client/ib_bulletins.h"
#include "orvalis/client/offline_resume.h"
#include "orvalis/core/event_bus.h"
#include "orvalis/core/lifecycle.h"
#include "orvalis/handlers/stanza_tag.h"
#include "orvalis/routing/ack_handling.h"
#include "orvalis/routing/ack_queue.h"
#include "platform/log/log.h"
#include "zadazi/binary/node.h"

namespace orvalis::client {

using zadazi::binary::Node;
using zadazi::runtime::Task;

namespace {

std::uint64_t road_generation(Client& client) {
  return client.lifecycle().generation_cell()->load(std::memory_order_acquire);
}

class LifecycleHandler final : public handlers::StanzaHandler {
 public:
  explicit LifecycleHandler(std::string_view tag) : tag_(tag) {}
  std::string_view tag() const noexcept override { return tag_; }
  Task<bool> handle(std::shared_ptr<Client> client, SharedReceived stanza, bool&) const override {
    co_return co_await handle_lifecycle_node(*client, stanza->node);
  }

 private:
  std::string_view tag_;
};

class AckHandler final : public handlers::StanzaHandler {
 public:
  std::string_view tag() const noexcept override { return "ack"; }
  Task<bool> handle(std::shared_ptr<Client> client, SharedReceived stanza, bool&) const override {
    resolve_ack_waiter(client->routing().ack_context(), node_of(stanza));
    co_return true;
  }
};

// The offline-sync bulletins: their body is the client's own, wired here rather than installed.
class IbHandler final : public handlers::StanzaHandler {
 public:
  std::string_view tag() const noexcept override { return "ib"; }
  Task<bool> handle(std::shared_ptr<Client> client, SharedReceived stanza, bool&) const override {
    co_return co_await handle_ib(std::move(client), stanza->node);
  }
};

class MessageHandler final : public handlers::StanzaHandler {
 public:
  std::string_view tag() const noexcept override { return "message"; }
  Task<bool> handle(std::shared_ptr<Client> client, SharedReceived stanza, bool& withhold_ack) const override {
    co_await client->impl().road->route_handle_message(std::move(stanza), withhold_ack);
    co_return true;
  }
};

}  // namespace

void register_stanza_handlers(handlers::Router& router) {
  router.register_handler(std::make_shared<MessageHandler>());
  router.register_handler(make_receipt_handler());
  router.register_handler(make_iq_handler());
  router.register_handler(std::make_shared<LifecycleHandler>("success"));
  router.register_handler(std::make_shared<LifecycleHandler>("failure"));
  router.register_handler(std::make_shared<LifecycleHandler>("stream:error"));
  router.register_handler(std::make_shared<IbHandler>());
  router.register_handler(make_notification_handler());
  router.register_handler(std::make_shared<AckHandler>());
  router.register_handler(make_chatstate_handler());
  router.register_handler(make_hooked_handler("call", &HandlerHooks::call));
  router.register_handler(make_presence_handler());
}

InboundRoad::InboundRoad(Client& client, RoutingState& routing) : client_(client), routing_(routing) {}

Task<void> InboundRoad::process(ReceivedNode stanza) {
  auto scope = routing_.current_scope();
  co_await process_incoming_node(*this, std::move(stanza), std::move(scope));
}

Task<EnqueueOutcome> InboundRoad::enqueue_chat_stanza(std::string_view chat, SharedReceived stanza, ScopeRef scope) {
  auto handle = routing_.chat_queue(chat);
  auto channel = handle.channel();
  // A backlog stanza stays counted in the offline lane until its chat's worker is done with it.
  auto ticket = offline_lane_ticket(client_, stanza->node);
  auto out =
      co_await handle.enqueue_with_retry(std::move(stanza), std::move(scope), std::move(ticket), *client_.runtime());
  // Claimed after the push: a worker leaving for idleness gives its claim up only while the queue is empty.
  if (out.kind == EnqueueOutcome::Kind::Queued && channel->claim_worker()) {
    client_.runtime()->spawn_detached(
        [](std::shared_ptr<Client> c, std::shared_ptr<ChatChannel> ch, std::uint64_t g) -> Task<void> {
          co_await run_chat_message_worker(*c->impl().road, std::move(ch), g);
        }(client_.shared_from_this(), std::move(channel), road_generation(client_)));
  }
  co_return out;
}

zadazi::runtime::Runtime& InboundRoad::route_runtime() { return *client_.runtime(); }
std::shared_ptr<const std::atomic<std::uint64_t>> InboundRoad::route_generation_cell() {
  return client_.lifecycle().generation_cell();
}
bool InboundRoad::route_raw_stanzas() { return routing_.raw_stanzas.load(std::memory_order_acquire); }
void InboundRoad::route_publish_raw(const SharedReceived& stanza) {
  client_.event_bus().dispatch(ClientEvent{EventType::RawStanza, RawStanzaEvent{node_of(stanza)}});
}
bool InboundRoad::route_expected_disconnect() {
  return (client_.lifecycle().snapshot() & snapshot_bit::ExpectedDisconnect) != 0;
}
void InboundRoad::route_notify_connection_shutdown() { client_.notify_connection_shutdown(); }
bool InboundRoad::route_has_node_waiters() { return !routing_.received_nodes.empty(); }
void InboundRoad::route_notify_node_waiters(const SharedNode& node) { routing_.received_nodes.notify(node); }
WaiterTable& InboundRoad::route_waiters() { return *routing_.waiters; }
AckContext& InboundRoad::route_acks() { return routing_.ack_context(); }
std::uint8_t InboundRoad::route_group_notification_mode() { return routing_.group_notification_mode; }
OfflineSyncProgress& InboundRoad::route_offline() { return routing_.offline; }
const InterceptorList& InboundRoad::route_interceptors() { return routing_.interceptors; }
const handlers::Router& InboundRoad::route_router() { return routing_.router; }
std::shared_ptr<Client> InboundRoad::route_client() { return client_.shared_from_this(); }

Task<void> InboundRoad::route_handle_message(SharedReceived stanza, bool& withhold_ack) {
  // The chat is the stanza's sender (a group for group messages).
  const auto* from = stanza->node.attr("from");
  if (!from) {
    withhold_ack = true;
    co_return;
  }
  // All devices of a user share the user's queue.
  auto sender = from->to_jid();
  const std::string chat = sender ? sender->to_non_ad().to_string() : std::string(from->as_str().view());
  auto scope = routing_.current_scope();
  auto out = co_await enqueue_chat_stanza(chat, std::move(stanza), std::move(scope));
  if (out.kind != EnqueueOutcome::Kind::Queued) {
    platform::log::warn("orvalis::message::receive", "Failed to enqueue message for processing: {}", out.message());
    withhold_ack = true;
    handle_inbound_overload(client_);
  }
}
Task<void> InboundRoad::route_handle_iq(SharedReceived stanza) {
  co_await handle_server_iq(client_, std::move(stanza));
}
void InboundRoad::route_handle_receipt(SharedReceived stanza) { spawn_receipt_handler(client_, std::move(stanza)); }
Task<NotificationCapture> InboundRoad::route_capture_notification(SharedReceived stanza) {
  co_return co_await capture_notification(client_, std::move(stanza));
}
Task<bool> InboundRoad::route_handle_notification(SharedReceived stanza, bool&) {
  NotificationContext context{routing_.current_scope(), road_generation(client_)};
  co_return co_await dispatch_notification(client_, std::move(stanza), std::move(context));
}
void InboundRoad::route_send_ack_for_stanza(const SharedReceived& stanza) { send_stanza_ack(client_, stanza->node); }
Task<void> InboundRoad::route_queue_transport_ack(SharedReceived stanza, ScopeRef scope) {
  co_await queue_transport_ack(routing_.ack_link(), std::move(stanza), std::move(scope));
}
void InboundRoad::route_note_offline_item(std::uint64_t remaining, bool message_like) {
  note_offline_lane_item(client_.shared_from_this(), remaining, !message_like);
}
void InboundRoad::route_release_offline_item(std::uint64_t generation) { release_offline_item(client_, generation); }

zadazi::runtime::Runtime& InboundRoad::chat_runtime() { return *client_.runtime(); }
std::uint64_t InboundRoad::chat_current_generation() { return road_generation(client_); }
Task<void> InboundRoad::chat_route_notification(const ChatQueueItem& item) {
  co_await route_node(*this, item.stanza, item.scope, road_generation(client_), handlers::StanzaTag::Notification);
}
Task<void> InboundRoad::chat_handle_message(const ChatQueueItem& item) {
  if (routing_.message_entry) co_await routing_.message_entry(client_, item);
}

Task<void> process_incoming_node(Client& client, Node node) {
  // Named first: g++ 12 mishandles braced temporaries inside a co_await expression.
  ReceivedNode received{std::move(node), {}};
  co_await client.impl().road->process(std::move(received));
}

Task<void> process_incoming_node(Client& client, ReceivedNode node) {
  co_await client.impl().road->process(std::move(node));
}

}  // namespace orvalis::client
