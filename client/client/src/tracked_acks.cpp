#include "orvalis/client/tracked_acks.h"

#include <orvalis/persistence/flush_scope.h>
#include <platform/log/log.h>

#include "orvalis/client/ack_queue.h"
#include "orvalis/client/client.h"
#include "orvalis/client/inbound_durability.h"
#include "orvalis/client/stanza_ops.h"

// g++ 12 reports a false mismatched-new-delete on coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orvalis::client {

namespace {

constexpr std::string_view kNodeIoLog = "orvalis::client::node_io";

zadazi::runtime::Task<void> transport_ack_body(std::shared_ptr<Client> client, zadazi::base::Bytes frame) {
  auto sent = co_await send_encoded_node(*client, std::move(frame));
  if (!sent && !is_connection_loss_error(sent.error()))
    platform::log::warn(kNodeIoLog, "Failed to send node transport ack: {}", sent.error().message());
}

}  // namespace

bool spawn_transport_ack_task(Client& client, zadazi::base::Bytes frame) {
  auto scope = client_flush_scope(client);
  return scope->spawn_tracked(*client.runtime(), transport_ack_body(client.shared_from_this(), std::move(frame)));
}

}  // namespace orvalis::client
