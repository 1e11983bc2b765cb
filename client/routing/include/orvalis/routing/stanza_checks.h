// The small decisions taken beside every incoming stanza's handler: whether it needs a transport
// acknowledgement, whether an interceptor takes it, whether the read loop processes it in order, whether a
// group notification goes down its chat's ordered path, and how the offline-batch window gives slots back.
#pragma once

#include <zadazi/runtime/event.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "orvalis/handlers/stanza_tag.h"
#include "orvalis/requests/received_node.h"
#include "zadazi/binary/jid.h"
#include "zadazi/binary/node.h"

namespace orvalis::client {

// The attribute as an address: an address value, or text that parses as one.
[[nodiscard]] std::optional<zadazi::binary::Jid> attr_address(const zadazi::binary::Node& node, std::string_view key);
[[nodiscard]] bool is_newsletter_address(const std::optional<zadazi::binary::Jid>& jid) noexcept;
[[nodiscard]] bool is_status_broadcast(const std::optional<zadazi::binary::Jid>& jid) noexcept;
// The attribute read as text ("type" of a notification, whether it is an address or not).
[[nodiscard]] bool attr_text_is(const zadazi::binary::Node& node, std::string_view key, std::string_view text);

// An iq "result" or "error" with an id: a reply for a waiter.
[[nodiscard]] bool is_iq_reply(const zadazi::binary::Node& node);
// An iq "get" with a "ping" child or the ping namespace.
[[nodiscard]] bool is_ping_request(const zadazi::binary::Node& node);

[[nodiscard]] bool needs_transport_ack(const zadazi::binary::Node& stanza, std::optional<handlers::StanzaTag> tag);

// What the inline decision reads of the client.
struct InlineSettings {
  bool raw_stanzas = false;           // every stanza is published as an event
  bool direct_ack = false;            // acknowledgements bypass the queue
  bool ack_event_wanted = false;      // someone subscribes to message acknowledgements
  bool receipt_event_wanted = false;  // someone subscribes to receipts
  std::uint8_t group_notification_mode = 0;
};

[[nodiscard]] bool takes_ordered_group_path(std::uint8_t group_notification_mode, const zadazi::binary::Node& stanza);
// True: the read loop processes the stanza in order; false: as a task of its own.
[[nodiscard]] bool process_inline(const InlineSettings& settings, const zadazi::binary::Node& stanza);

// Takes a stanza before its handler would (true: taken).
class StanzaInterceptor {
 public:
  virtual ~StanzaInterceptor() = default;
  virtual bool intercept(const SharedReceived& stanza) = 0;
};

class InterceptorList {
 public:
  void add(std::shared_ptr<StanzaInterceptor> interceptor);
  [[nodiscard]] bool empty() const noexcept { return count_.load(std::memory_order_acquire) == 0; }
  // Offers the stanza to each in order; the first that takes it ends the round (logged at debug).
  bool run(const SharedReceived& stanza) const;

 private:
  using List = std::vector<std::shared_ptr<StanzaInterceptor>>;
  mutable std::shared_mutex lock_;
  std::shared_ptr<const List> list_ = std::make_shared<const List>();
  std::atomic<std::size_t> count_{0};
};

}  // namespace orvalis::client
