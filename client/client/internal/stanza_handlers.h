// The bodies of the routed tags inside the client: the notification handler (its capture step and the
// dispatch by type), the handler of server iqs (ping, pairing, late replies), the receipt handler, and the
// handlers whose bodies other subsystems install (HandlerHooks). Each body holds the client and the stanza
// until it ends.
#pragma once

#include <zadazi/runtime/runtime.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvalis/client/handler_hooks.h"
#include "orvalis/handlers/router.h"
#include "orvalis/requests/received_node.h"
#include "orvalis/routing/incoming.h"
#include "orvalis/routing/stanza_response.h"

namespace orvalis::client {

class Client;

// The notification's capture step: ends it (no dispatch, no acknowledgement) when its connection is
// retired or its group capture failed; otherwise binds it to the connection generation it arrived on.
[[nodiscard]] zadazi::runtime::Task<NotificationCapture> capture_notification(Client& client, SharedReceived stanza);

// The dispatch by "type": false withholds the acknowledgement ("devices" and "w:gp2" bodies may say so).
// A type without a body is logged and published raw.
[[nodiscard]] zadazi::runtime::Task<bool> dispatch_notification(Client& client, SharedReceived stanza,
                                                                NotificationContext context);

// An iq the server sent: a ping is answered, the rest offered to the pairing body or logged.
[[nodiscard]] zadazi::runtime::Task<void> handle_server_iq(Client& client, SharedReceived stanza);

// The receipt body, run as its own task: the road does not wait for it.
void spawn_receipt_handler(Client& client, SharedReceived stanza);

// A message that could not be decrypted, as the receive path describes it: its tag and attributes, its
// message type among them as "type".
struct UndecryptableEnvelope {
  std::string tag = "message";
  std::vector<std::pair<std::string, std::string>> attrs;
};

// The encoded transport acknowledgement of a received message or status stanza, from the account's device;
// none (logged) when it cannot be encoded, e.g. before the account is known.
[[nodiscard]] std::optional<zadazi::base::Bytes> encode_message_transport_ack(Client& client,
                                                                              const zadazi::binary::Node& stanza);

// Its transport acknowledgement (the participant kept even when it equals the sender); send failures other
// than a lost connection are logged.
[[nodiscard]] zadazi::runtime::Task<void> send_transport_ack_for_undecryptable(Client& client,
                                                                               UndecryptableEnvelope envelope);
// The same from a task that holds a reader of the connection lock; false (nothing sent) while a teardown
// has the lock closed.
bool spawn_undecryptable_ack(Client& client, UndecryptableEnvelope envelope);

// A parsed message that cannot be decrypted or handled: its envelope ("message" or "status") and whether the
// receive path marked a status message as accepting a nack.
struct MessageSideInfo {
  UndecryptableEnvelope envelope;
  bool status_nack_accepted = false;
};
// A status message without the mark gets its transport acknowledgement, every other message a nack; either
// is sent from a background task.
void maybe_spawn_message_side_task(Client& client, MessageSideInfo info, const NackRequest& request);

// The handlers of the table whose bodies this file gives.
[[nodiscard]] std::shared_ptr<const handlers::StanzaHandler> make_notification_handler();
[[nodiscard]] std::shared_ptr<const handlers::StanzaHandler> make_iq_handler();
[[nodiscard]] std::shared_ptr<const handlers::StanzaHandler> make_receipt_handler();
// The installed chatstate body, or the chat-presence event.
[[nodiscard]] std::shared_ptr<const handlers::StanzaHandler> make_chatstate_handler();
// "call" (and any tag whose body is installed): the installed body, or the stanza taken and its
// acknowledgement withheld.
[[nodiscard]] std::shared_ptr<const handlers::StanzaHandler> make_hooked_handler(
    std::string_view tag, HookSlot<HandlerHooks::StanzaBody> HandlerHooks::*slot);

}  // namespace orvalis::client
