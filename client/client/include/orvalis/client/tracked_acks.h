// The follow-ups of a handled stanza as tracked tasks of the connection's flush scope: they run only while
// the scope admits tasks, and a disconnect waits for them, so that an acknowledgement or receipt already
// promised reaches the server before the socket goes away. A lost connection is not worth a warning.
//
// What a receipt is made of belongs to the receive and retry paths: they install FollowUpReceipts. Until they
// do, the receipt tasks are not started.
#pragma once

#include <zadazi/runtime/runtime.h>

#include <expected>
#include <memory>
#include <string>

#include "orvalis/client/client_error.h"
#include "zadazi/base/bytes.h"
#include "zadazi/binary/node.h"

namespace zadazi::stanza {
struct MessageInfo;
}

namespace orvalis::client {

class Client;

using SharedEnvelope = std::shared_ptr<const zadazi::stanza::MessageInfo>;

class FollowUpReceipts {
 public:
  virtual ~FollowUpReceipts() = default;
  [[nodiscard]] virtual std::string message_id(const SharedEnvelope& envelope) const = 0;
  // The receive path's rule (never for a status broadcast of the status category, never for a bot).
  [[nodiscard]] virtual bool qualifies_for_delivery_receipt(const SharedEnvelope& envelope) const = 0;
  [[nodiscard]] virtual std::expected<zadazi::binary::Node, ClientError> build_delivery_receipt(
      const SharedEnvelope& envelope) = 0;
  // Sends the retry receipt of a message; true when its transport acknowledgement should follow.
  [[nodiscard]] virtual zadazi::runtime::Task<std::expected<bool, ClientError>> send_retry_receipt(
      SharedEnvelope envelope) = 0;
  // Asks the primary device to send the message again; true when its transport acknowledgement should follow.
  [[nodiscard]] virtual zadazi::runtime::Task<bool> send_pdo_placeholder_resend(SharedEnvelope envelope) = 0;
};

void install_follow_up_receipts(Client& client, std::shared_ptr<FollowUpReceipts> receipts);

// Sends the encoded acknowledgement (format byte 0 first) as a tracked task; false when the scope is closed
// and nothing was started.
bool spawn_transport_ack_task(Client& client, zadazi::base::Bytes frame);

// After a handled message: its delivery receipt when it qualifies, otherwise its retry receipt followed, when
// the retry path says so, by `transport_ack`. False when nothing was started.
bool spawn_message_receipt_task(Client& client, SharedEnvelope envelope, zadazi::base::Bytes transport_ack);
// The placeholder-resend request to the primary device, then `transport_ack` when it says so.
bool spawn_pdo_resend_task(Client& client, SharedEnvelope envelope, zadazi::base::Bytes transport_ack);
// The retry receipt of an undecryptable message.
bool spawn_retry_receipt_task(Client& client, SharedEnvelope envelope);

}  // namespace orvalis::client
