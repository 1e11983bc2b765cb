// The road of a received stanza inside the client, read top to bottom: the run loop hands each decoded
// stanza to the road; the road (routing/incoming.h) counts, logs and dispatches it; the hot tags go
// straight to their owners' bodies (stanza_handlers.h), the rest through the router's table; a message goes
// to its chat's queue (routing_state.h), whose worker hands it to the receive path. Nothing below calls back
// up into this file.
#pragma once

#include <zadazi/runtime/runtime.h>

#include <memory>
#include <string_view>

#include "orvalis/client/routing_state.h"
#include "orvalis/routing/chat_queue.h"
#include "orvalis/routing/incoming.h"

namespace orvalis::client {

class Client;

class InboundRoad final : public RouteLink, public ChatWorkerLink {
 public:
  InboundRoad(Client& client, RoutingState& routing);

  // One decoded stanza of the current connection, in arrival order.
  [[nodiscard]] zadazi::runtime::Task<void> process(ReceivedNode stanza);
  // A message's push onto its chat's queue, and a worker for that chat unless one runs.
  [[nodiscard]] zadazi::runtime::Task<EnqueueOutcome> enqueue_chat_stanza(std::string_view chat, SharedReceived stanza,
                                                                          ScopeRef scope);

  zadazi::runtime::Runtime& route_runtime() override;
  std::shared_ptr<const std::atomic<std::uint64_t>> route_generation_cell() override;
  bool route_raw_stanzas() override;
  void route_publish_raw(const SharedReceived& stanza) override;
  bool route_expected_disconnect() override;
  void route_notify_connection_shutdown() override;
  bool route_has_node_waiters() override;
  void route_notify_node_waiters(const SharedNode& node) override;
  WaiterTable& route_waiters() override;
  AckContext& route_acks() override;
  std::uint8_t route_group_notification_mode() override;
  OfflineSyncProgress& route_offline() override;
  const InterceptorList& route_interceptors() override;
  const handlers::Router& route_router() override;
  std::shared_ptr<Client> route_client() override;
  zadazi::runtime::Task<void> route_handle_message(SharedReceived stanza, bool& withhold_ack) override;
  zadazi::runtime::Task<void> route_handle_iq(SharedReceived stanza) override;
  void route_handle_receipt(SharedReceived stanza) override;
  zadazi::runtime::Task<NotificationCapture> route_capture_notification(SharedReceived stanza) override;
  zadazi::runtime::Task<bool> route_handle_notification(SharedReceived stanza, bool& withhold_ack) override;
  void route_send_ack_for_stanza(const SharedReceived& stanza) override;
  zadazi::runtime::Task<void> route_queue_transport_ack(SharedReceived stanza, ScopeRef scope) override;
  void route_note_offline_item(std::uint64_t remaining, bool message_like) override;
  void route_release_offline_item(std::uint64_t generation) override;

  zadazi::runtime::Runtime& chat_runtime() override;
  std::uint64_t chat_current_generation() override;
  zadazi::runtime::Task<void> chat_route_notification(const ChatQueueItem& item) override;
  zadazi::runtime::Task<void> chat_handle_message(const ChatQueueItem& item) override;

 private:
  Client& client_;
  RoutingState& routing_;
};

// The twelve handlers of the router's table, in the order the table lists them.
void register_stanza_handlers(handlers::Router& router);

}  // namespace orvalis::client
