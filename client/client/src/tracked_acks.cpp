#include "orvalis/client/tracked_acks.h"

#include <orvalis/persistence/flush_scope.h>
#include <platform/log/log.h>

#include <mutex>
#include <utility>

#include "orvalis/client/ack_queue.h"
#include "orvalis/client/client.h"
#include "orvalis/client/inbound_durability.h"
#include "orvalis/client/stanza_ops.h"
#include "persistence_state.h"

// g++ 12 reports a false mismatched-new-delete on coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orvalis::client {

namespace {

constexpr std::string_view kNodeIoLog = "orvalis::client::node_io";
constexpr std::string_view kReceiptLog = "Client/Receipt";

using zadazi::runtime::Task;

Task<void> transport_ack_body(std::shared_ptr<Client> client, zadazi::base::Bytes frame) {
  auto sent = co_await send_encoded_node(*client, std::move(frame));
  if (!sent && !is_connection_loss_error(sent.error()))
    platform::log::warn(kNodeIoLog, "Failed to send node transport ack: {}", sent.error().message());
}

std::shared_ptr<FollowUpReceipts> installed_receipts(Client& client) {
  auto& st = persistence_state(client);
  std::lock_guard lock(st.pair_mutex);
  return st.follow_up_receipts;
}

Task<void> message_receipt_body(std::shared_ptr<Client> client, std::shared_ptr<FollowUpReceipts> receipts,
                                SharedEnvelope envelope, zadazi::base::Bytes transport_ack) {
  if (receipts->qualifies_for_delivery_receipt(envelope)) {
    auto receipt = receipts->build_delivery_receipt(envelope);
    std::expected<void, ClientError> sent = std::unexpected(ClientError::not_connected());
    if (receipt) {
      auto sending = client->send_node(*receipt);
      sent = co_await std::move(sending);
    } else {
      sent = std::unexpected(std::move(receipt.error()));
    }
    if (!sent && sent.error().kind() != ClientError::Kind::NotConnected)
      platform::log::warn(kReceiptLog, "Failed to send delivery receipt for message {}: {}",
                          receipts->message_id(envelope), sent.error().message());
    co_return;
  }
  auto retry = receipts->send_retry_receipt(envelope);
  auto acked = co_await std::move(retry);
  if (!acked || !*acked) co_return;
  auto ack = transport_ack_body(std::move(client), std::move(transport_ack));
  co_await std::move(ack);
}

Task<void> pdo_resend_body(std::shared_ptr<Client> client, std::shared_ptr<FollowUpReceipts> receipts,
                           SharedEnvelope envelope, zadazi::base::Bytes transport_ack) {
  auto resend = receipts->send_pdo_placeholder_resend(std::move(envelope));
  const bool wanted = co_await std::move(resend);
  if (!wanted) co_return;
  auto ack = transport_ack_body(std::move(client), std::move(transport_ack));
  co_await std::move(ack);
}

Task<void> retry_receipt_body(std::shared_ptr<FollowUpReceipts> receipts, SharedEnvelope envelope) {
  auto retry = receipts->send_retry_receipt(std::move(envelope));
  (void)co_await std::move(retry);
}

bool spawn_tracked(Client& client, Task<void> body) {
  auto scope = client_flush_scope(client);
  return scope->spawn_tracked(*client.runtime(), std::move(body));
}

}  // namespace

void install_follow_up_receipts(Client& client, std::shared_ptr<FollowUpReceipts> receipts) {
  auto& st = persistence_state(client);
  std::shared_ptr<FollowUpReceipts> previous;
  std::lock_guard lock(st.pair_mutex);
  previous = std::exchange(st.follow_up_receipts, std::move(receipts));
}

bool spawn_transport_ack_task(Client& client, zadazi::base::Bytes frame) {
  return spawn_tracked(client, transport_ack_body(client.shared_from_this(), std::move(frame)));
}

bool spawn_message_receipt_task(Client& client, SharedEnvelope envelope, zadazi::base::Bytes transport_ack) {
  auto receipts = installed_receipts(client);
  if (!receipts) return false;
  return spawn_tracked(client, message_receipt_body(client.shared_from_this(), std::move(receipts), std::move(envelope),
                                                    std::move(transport_ack)));
}

bool spawn_pdo_resend_task(Client& client, SharedEnvelope envelope, zadazi::base::Bytes transport_ack) {
  auto receipts = installed_receipts(client);
  if (!receipts) return false;
  return spawn_tracked(client, pdo_resend_body(client.shared_from_this(), std::move(receipts), std::move(envelope),
                                               std::move(transport_ack)));
}

bool spawn_retry_receipt_task(Client& client, SharedEnvelope envelope) {
  auto receipts = installed_receipts(client);
  if (!receipts) return false;
  return spawn_tracked(client, retry_receipt_body(std::move(receipts), std::move(envelope)));
}

}  // namespace orvalis::client
