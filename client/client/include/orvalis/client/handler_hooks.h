// Where the client's subsystems install the bodies of the stanzas routed to them: a body per notification
// type, the pairing side of server iqs, the receipt body, the group-notification capture, the bodies of the
// chatstate and call tags, and the steps of the drain before an overloaded connection is recycled.
// Install them while the client is set up, before it connects: a stanza that arrives before its body is
// installed gets the road's fallback (notifications: the raw event; call stanzas: withheld, so the server
// delivers them again). Installing again replaces a body.
//
//   client->routing().hooks.set_notification(handlers::NotificationType::Devices, body);
//   client->routing().hooks.pair_iq.set(body);
#pragma once

#include <zadazi/runtime/runtime.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "orvalis/handlers/vocabulary.h"
#include "orvalis/requests/notification_scope.h"
#include "orvalis/requests/received_node.h"
#include "zadazi/binary/jid.h"

namespace orvalis::client {

class Client;
struct PhashRepair;
struct Receipt;

// The connection a notification arrived on: bodies that must not act for a later connection check it.
struct NotificationContext {
  ScopeRef scope;
  std::uint64_t generation = 0;
};

// One installable body; reads are lock-free and a reader keeps the body it read alive.
template <class F>
class HookSlot {
 public:
  void set(F body) { body_.store(std::make_shared<const F>(std::move(body)), std::memory_order_release); }
  void clear() { body_.store(nullptr, std::memory_order_release); }
  [[nodiscard]] std::shared_ptr<const F> get() const { return body_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::shared_ptr<const F>> body_;
};

struct HandlerHooks {
  // A notification type's body; false withholds the transport acknowledgement.
  using NotificationBody =
      std::function<zadazi::runtime::Task<bool>(std::shared_ptr<Client>, SharedNode, NotificationContext)>;
  // A server iq that is no ping (pair-device, pair-success); true when the body took it.
  using IqBody = std::function<zadazi::runtime::Task<bool>(std::shared_ptr<Client>, SharedNode)>;
  // The receive path's receipt handling; its failures stay inside it.
  using ReceiptBody = std::function<zadazi::runtime::Task<void>(std::shared_ptr<Client>, SharedNode)>;
  // The capture of a "w:gp2" notification before it is handled; false when the capture failed.
  using CaptureBody = std::function<zadazi::runtime::Task<bool>(std::shared_ptr<Client>, SharedNode)>;
  // A top-level tag's body, as the router calls it: true when it took the stanza.
  using StanzaBody =
      std::function<zadazi::runtime::Task<bool>(std::shared_ptr<Client>, SharedReceived, bool& withhold_ack)>;

  void set_notification(handlers::NotificationType type, NotificationBody body) {
    notifications[static_cast<std::size_t>(type)].set(std::move(body));
  }
  [[nodiscard]] std::shared_ptr<const NotificationBody> notification(handlers::NotificationType type) const {
    return notifications[static_cast<std::size_t>(type)].get();
  }

  std::array<HookSlot<NotificationBody>, handlers::kNotificationTypeCount> notifications;
  HookSlot<IqBody> pair_iq;
  HookSlot<ReceiptBody> receipt;
  // The retry handling's answer to a retry receipt (the receipt and its stanza); an error is logged.
  using RetryReceiptBody = std::function<zadazi::runtime::Task<std::expected<void, std::string>>(
      std::shared_ptr<Client>, std::shared_ptr<const Receipt>, SharedNode)>;
  HookSlot<RetryReceiptBody> retry_receipt;
  HookSlot<CaptureBody> group_capture;
  HookSlot<StanzaBody> chatstate;
  HookSlot<StanzaBody> call;
  // The drain before an overloaded connection is recycled: the receive path commits what it holds, the
  // lifecycle cancels the connection's background tasks.
  HookSlot<std::function<void()>> drain_commit;
  HookSlot<std::function<void()>> cancel_background;
  // An incoming ack asked for the sender's LID mapping to be fetched again (runs on the road: start a task).
  HookSlot<std::function<void(std::shared_ptr<Client>, const zadazi::binary::Jid&)>> refresh_lid;
  // The send path's repair of a chat whose participant hash the server's ack contradicted (phash_repair.h).
  using PhashFallback = std::function<zadazi::runtime::Task<void>(std::shared_ptr<Client>, PhashRepair)>;
  HookSlot<PhashFallback> phash_fallback;
  // The send path's re-issue of the trusted-contact tokens of a contact whose identity changed.
  using TcTokenReissue = std::function<zadazi::runtime::Task<void>(std::shared_ptr<Client>, zadazi::binary::Jid)>;
  HookSlot<TcTokenReissue> reissue_tc_tokens;
};

}  // namespace orvalis::client
