// The follow-ups of a handled stanza as tracked tasks of the connection's flush scope: they run only while
// the scope admits tasks, and a disconnect waits for them, so that an acknowledgement or receipt already
// promised reaches the server before the socket goes away. A lost connection is not worth a warning.
//
// The two requests to send a message again belong to the retry path and to the primary device's resend:
// they install ResendRequests. Until they do, the tasks that need them are not started.
#pragma once

#include <zadazi/runtime/runtime.h>

#include <expected>
#include <memory>

#include "orvalis/client/envelope.h"
#include "orvalis/core/client_error.h"
#include "zadazi/base/bytes.h"

namespace orvalis::client {

class Client;

class ResendRequests {
 public:
  virtual ~ResendRequests() = default;
  // Sends the retry receipt of a message; true when its transport acknowledgement should follow.
  [[nodiscard]] virtual zadazi::runtime::Task<std::expected<bool, ClientError>> send_retry_receipt(
      SharedEnvelope envelope) = 0;
  // Asks the primary device to send the message again; true when its transport acknowledgement should follow.
  [[nodiscard]] virtual zadazi::runtime::Task<bool> send_pdo_placeholder_resend(SharedEnvelope envelope) = 0;
};

void install_resend_requests(Client& client, std::shared_ptr<ResendRequests> requests);

// Whether a handled message is owed its delivery receipt from the after-message task: never a status
// broadcast of a category other than none or peer, never a message that involves a bot.
[[nodiscard]] bool qualifies_for_delivery_receipt(const zadazi::stanza::MessageInfo& info) noexcept;

// Sends the encoded acknowledgement (format byte 0 first) as a tracked task; false when the scope is closed
// and nothing was started.
bool spawn_transport_ack_task(Client& client, zadazi::base::Bytes frame);

// The per-message acknowledgement: the transport acknowledgement of the received message, derived from the
// envelope. For messages that get no delivery receipt but must still be acknowledged, so that the server
// stops offering them. False when nothing was started (a closed scope, no envelope, an ack that did not
// encode).
bool spawn_tracked_task(Client& client, SharedEnvelope envelope);

// The after-message task: the delivery receipt of a message that qualifies (when one is due at all);
// otherwise its retry receipt followed, when the retry path says so, by the message's transport
// acknowledgement. False when nothing was started: a closed scope, no envelope, or a retry receipt owed
// before the retry path installed its requests.
bool spawn_message_receipt_task(Client& client, SharedEnvelope envelope);
// The placeholder-resend request to the primary device, then `transport_ack` when it says so.
bool spawn_pdo_resend_task(Client& client, SharedEnvelope envelope, zadazi::base::Bytes transport_ack);
// The retry receipt of an undecryptable message.
bool spawn_retry_receipt_task(Client& client, SharedEnvelope envelope);

}  // namespace orvalis::client
