#include "orvalis/client/tracked_acks.h"

#include <orvalis/persistence/flush_scope.h>
#include <platform/log/log.h>

#include <mutex>
#include <optional>
#include <utility>

#include "internal/persistence_state.h"
#include "internal/receipts.h"
#include "internal/stanza_handlers.h"
#include "internal/stanza_ops.h"
#include "orvalis/client/client.h"
#include "orvalis/client/inbound_durability.h"
#include "orvalis/routing/ack_queue.h"
#include "zadazi/binary/error.h"
#include "zadazi/stanza/message_info.h"

namespace orvalis::client {

namespace {

constexpr std::string_view kNodeIoLog = "orvalis::client::node_io";
constexpr std::string_view kReceiptLog = "Client/Receipt";

using zadazi::runtime::Task;
using zadazi::stanza::MessageCategory;
using zadazi::stanza::MessageInfo;

Task<void> transport_ack_body(std::shared_ptr<Client> client, zadazi::base::Bytes frame) {
  auto sent = co_await send_encoded_node(*client, std::move(frame));
  if (!sent && !is_connection_loss_error(sent.error()))
    platform::log::warn(kNodeIoLog, "Failed to send node transport ack: {}", sent.error().message());
}

std::shared_ptr<ResendRequests> installed_requests(Client& client) {
  auto& st = persistence_state(client);
  std::lock_guard lock(st.pair_mutex);
  return st.resend_requests;
}

Task<void> delivery_receipt_body(std::shared_ptr<Client> client, SharedEnvelope envelope) {
  // None due, or it did not encode (logged by the builder).
  auto frame = build_delivery_receipt(*client, *envelope);
  if (!frame) co_return;
  auto sent = co_await send_encoded_node(*client, std::move(*frame));
  if (!sent && !is_connection_loss_error(sent.error()))
    platform::log::warn(kReceiptLog, "Failed to send delivery receipt for message {}: {}",
                        zadazi::binary::redacted_id(envelope->id.view()), sent.error().message());
}

// Derived from what the message's stanza looked like; none when it did not encode (logged).
std::optional<zadazi::base::Bytes> message_transport_ack(Client& client, const MessageInfo& info) {
  return encode_message_transport_ack(client, message_ack_stanza(info, std::nullopt));
}

Task<void> retry_then_ack_body(std::shared_ptr<Client> client, std::shared_ptr<ResendRequests> requests,
                               SharedEnvelope envelope) {
  auto retry = requests->send_retry_receipt(envelope);
  auto acked = co_await std::move(retry);
  if (!acked || !*acked) co_return;
  auto frame = message_transport_ack(*client, *envelope);
  if (!frame) co_return;
  auto ack = transport_ack_body(std::move(client), std::move(*frame));
  co_await std::move(ack);
}

Task<void> pdo_resend_body(std::shared_ptr<Client> client, std::shared_ptr<ResendRequests> requests,
                           SharedEnvelope envelope, zadazi::base::Bytes transport_ack) {
  auto resend = requests->send_pdo_placeholder_resend(std::move(envelope));
  const bool wanted = co_await std::move(resend);
  if (!wanted) co_return;
  auto ack = transport_ack_body(std::move(client), std::move(transport_ack));
  co_await std::move(ack);
}

Task<void> retry_receipt_body(std::shared_ptr<ResendRequests> requests, SharedEnvelope envelope) {
  auto retry = requests->send_retry_receipt(std::move(envelope));
  (void)co_await std::move(retry);
}

bool spawn_tracked(Client& client, Task<void> body) {
  auto scope = client_flush_scope(client);
  return scope->spawn_tracked(*client.runtime(), std::move(body));
}

}  // namespace

void install_resend_requests(Client& client, std::shared_ptr<ResendRequests> requests) {
  auto& st = persistence_state(client);
  std::shared_ptr<ResendRequests> previous;  // released after the lock
  std::lock_guard lock(st.pair_mutex);
  previous = std::exchange(st.resend_requests, std::move(requests));
}

bool qualifies_for_delivery_receipt(const MessageInfo& info) noexcept {
  const bool status = info.is_status || zadazi::stanza::is_status_broadcast(info.chat);
  if (status && info.category.kind == MessageCategory::Kind::Other) return false;
  return !info.involves_bot();
}

bool spawn_transport_ack_task(Client& client, zadazi::base::Bytes frame) {
  return spawn_tracked(client, transport_ack_body(client.shared_from_this(), std::move(frame)));
}

bool spawn_tracked_task(Client& client, SharedEnvelope envelope) {
  if (!envelope) return false;
  auto frame = message_transport_ack(client, *envelope);
  if (!frame) return false;
  return spawn_transport_ack_task(client, std::move(*frame));
}

bool spawn_message_receipt_task(Client& client, SharedEnvelope envelope) {
  if (!envelope) return false;
  if (qualifies_for_delivery_receipt(*envelope))
    return spawn_tracked(client, delivery_receipt_body(client.shared_from_this(), std::move(envelope)));
  auto requests = installed_requests(client);
  if (!requests) return false;
  return spawn_tracked(client,
                       retry_then_ack_body(client.shared_from_this(), std::move(requests), std::move(envelope)));
}

bool spawn_pdo_resend_task(Client& client, SharedEnvelope envelope, zadazi::base::Bytes transport_ack) {
  auto requests = installed_requests(client);
  if (!requests) return false;
  return spawn_tracked(client, pdo_resend_body(client.shared_from_this(), std::move(requests), std::move(envelope),
                                               std::move(transport_ack)));
}

bool spawn_retry_receipt_task(Client& client, SharedEnvelope envelope) {
  auto requests = installed_requests(client);
  if (!requests) return false;
  return spawn_tracked(client, retry_receipt_body(std::move(requests), std::move(envelope)));
}

}  // namespace orvalis::client
