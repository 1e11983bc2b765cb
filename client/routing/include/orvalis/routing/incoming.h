// The road of every decoded top-level stanza: offline-sync counting, the receive log, the raw-stanza event,
// the stream end, node and IQ waiters, then the dispatch to the handler of its tag, the unhandled-stanza
// answer, the transport acknowledgement unless a handler withheld it, and the offline-batch window.
#pragma once

#include <zadazi/runtime/runtime.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "orvalis/handlers/router.h"
#include "orvalis/handlers/stanza_tag.h"
#include "orvalis/requests/notification_scope.h"
#include "orvalis/requests/received_node.h"
#include "orvalis/requests/waiter_table.h"
#include "orvalis/routing/stanza_checks.h"

namespace orvalis::client {

class AckContext;

// The offline backlog as the incoming side counts it.
struct OfflineSyncProgress {
  std::atomic<bool> active{false};
  std::atomic<std::uint64_t> total{0};
  std::atomic<std::uint64_t> processed{0};
  std::mutex started_mutex;
  std::optional<zadazi::runtime::TimePoint> started;
};

// What a notification's capture step decided.
struct NotificationCapture {
  bool ended = false;                       // the stanza ends here: no handler, no acknowledgement
  std::optional<std::uint64_t> generation;  // bound to this connection generation
};

// What the road needs of its client.
class RouteLink {
 public:
  virtual ~RouteLink() = default;
  [[nodiscard]] virtual zadazi::runtime::Runtime& route_runtime() = 0;
  // The connection generation, published by the lifecycle.
  [[nodiscard]] virtual std::shared_ptr<const std::atomic<std::uint64_t>> route_generation_cell() = 0;
  [[nodiscard]] virtual bool route_raw_stanzas() = 0;
  virtual void route_publish_raw(const SharedReceived& stanza) = 0;
  [[nodiscard]] virtual bool route_expected_disconnect() = 0;
  virtual void route_notify_connection_shutdown() = 0;
  [[nodiscard]] virtual bool route_has_node_waiters() = 0;
  virtual void route_notify_node_waiters(const SharedNode& node) = 0;
  [[nodiscard]] virtual WaiterTable& route_waiters() = 0;
  [[nodiscard]] virtual AckContext& route_acks() = 0;
  [[nodiscard]] virtual std::uint8_t route_group_notification_mode() = 0;
  [[nodiscard]] virtual OfflineSyncProgress& route_offline() = 0;
  [[nodiscard]] virtual const InterceptorList& route_interceptors() = 0;
  [[nodiscard]] virtual const handlers::Router& route_router() = 0;
  // The client handed to router handlers.
  [[nodiscard]] virtual std::shared_ptr<Client> route_client() = 0;

  // The hot tags' handlers.
  virtual zadazi::runtime::Task<void> route_handle_message(SharedReceived stanza, bool& withhold_ack) = 0;
  virtual zadazi::runtime::Task<void> route_handle_iq(SharedReceived stanza) = 0;
  virtual void route_handle_receipt(SharedReceived stanza) = 0;
  virtual zadazi::runtime::Task<NotificationCapture> route_capture_notification(SharedReceived stanza) = 0;
  virtual zadazi::runtime::Task<bool> route_handle_notification(SharedReceived stanza, bool& withhold_ack) = 0;

  // An <ack> for a stanza nobody handled.
  virtual void route_send_ack_for_stanza(const SharedReceived& stanza) = 0;
  virtual zadazi::runtime::Task<void> route_queue_transport_ack(SharedReceived stanza, ScopeRef scope) = 0;
  // The offline backlog's flow control (offline_resume.h): a backlog stanza arrived, and a message-like one
  // of `generation` finished its road.
  virtual void route_note_offline_item(std::uint64_t remaining, bool message_like) = 0;
  virtual void route_release_offline_item(std::uint64_t generation) = 0;
};

// A decimal count with an optional leading "+"; anything else (also an overflow) reads as 0.
[[nodiscard]] std::uint64_t read_offline_count(std::string_view text) noexcept;
// 1.25s, 830.00ms, 12.00µs, 5.00ns
[[nodiscard]] std::string format_elapsed(std::chrono::nanoseconds elapsed);
// A message, or a status that is not from a newsletter.
[[nodiscard]] bool counts_as_offline_message(std::optional<handlers::StanzaTag> tag,
                                             const zadazi::binary::Node& stanza);

zadazi::runtime::Task<void> process_incoming_node(RouteLink& link, ReceivedNode received, ScopeRef scope);
zadazi::runtime::Task<void> route_node(RouteLink& link, SharedReceived stanza, ScopeRef scope, std::uint64_t generation,
                                       std::optional<handlers::StanzaTag> tag);

}  // namespace orvalis::client
