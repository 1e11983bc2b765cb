#include "internal/delivery_receipts.h"

#include <orvalis/persistence/flush_scope.h>
#include <platform/log/log.h>
#include <zadazi/runtime/channel.h>

#include <limits>
#include <vector>

#include "internal/client_impl.h"
#include "internal/receipts.h"
#include "internal/stanza_ops.h"
#include "orvalis/client/inbound_durability.h"
#include "orvalis/client/tracked_acks.h"
#include "orvalis/routing/ack_queue.h"
#include "zadazi/stanza/message_info.h"

namespace orvalis::client {

using zadazi::binary::JidServer;
using zadazi::runtime::Task;
using zadazi::stanza::MessageInfo;

namespace {

constexpr std::string_view kReceiptLog = "Client/Receipt";

// One queued receipt; its hold keeps the connection's scope from settling until the burst is over.
struct ReceiptJob {
  SharedEnvelope info;
  persistence::FlushScope::Hold gate;
};

}  // namespace

// The sending end of the receipt queue; the sender task holds the receiving end and ends with this.
struct ReceiptQueue {
  zadazi::runtime::Sender<ReceiptJob> jobs;
};

namespace {

Task<void> run_delivery_receipt_sender(zadazi::runtime::Receiver<ReceiptJob> jobs, std::weak_ptr<Client> weak) {
  for (;;) {
    auto first = co_await jobs.receive();
    if (!first) co_return;
    std::vector<ReceiptJob> burst;
    burst.push_back(std::move(*first));
    jobs.try_receive_many(burst, kDeliveryReceiptBurst - 1);
    auto client = weak.lock();
    if (!client) co_return;
    std::vector<zadazi::base::Bytes> frames;
    frames.reserve(burst.size());
    for (const auto& job : burst) {
      if (auto frame = build_delivery_receipt(*client, *job.info)) frames.push_back(std::move(*frame));
    }
    if (frames.empty()) continue;
    auto socket = client->noise_socket();
    if (!socket) {
      if (socket.error().kind() != ClientError::Kind::NotConnected)
        platform::log::warn(kReceiptLog, "Failed to send delivery receipt burst: {}", socket.error().debug_string());
      continue;
    }
    const auto outcomes = co_await write_frames(**socket, std::move(frames));
    for (const auto& outcome : outcomes) {
      // A broken connection is not worth a warning: the server delivers the message again.
      if (outcome && !is_closed_socket_kind(outcome->kind()))
        platform::log::warn(kReceiptLog, "Failed to send delivery receipt: {}", outcome->message());
    }
    // The burst goes here: its holds are given back.
  }
}

ReceiptQueue& receipt_queue(Client& client) {
  auto& impl = client.impl();
  std::call_once(impl.receipt_queue_once, [&] {
    auto [sender, receiver] = zadazi::runtime::make_channel<ReceiptJob>(std::numeric_limits<std::size_t>::max());
    impl.receipt_queue = std::make_shared<ReceiptQueue>(ReceiptQueue{std::move(sender)});
    client.runtime()->spawn_detached(run_delivery_receipt_sender(std::move(receiver), client.weak_from_this()));
  });
  return *impl.receipt_queue;
}

// An own message to a recipient that is sent at once rather than queued: no addressing mode, or a
// group, broadcast or status chat.
bool own_message_sent_at_once(const MessageInfo& info) noexcept {
  if (!info.recipient || !info.is_from_me) return false;
  return !info.addressing_mode || info.chat.server == JidServer::Group || info.is_group ||
         zadazi::stanza::is_status_broadcast(info.chat);
}

}  // namespace

void queue_message_receipt(Client& client, SharedEnvelope info) {
  if (!info || info->id.empty() || info->chat.server == JidServer::Newsletter) return;
  // Status updates of a category of their own, bot messages and some own messages are owed no delivery
  // receipt from here: they are acknowledged at once.
  if (!qualifies_for_delivery_receipt(*info) || own_message_sent_at_once(*info)) {
    (void)spawn_tracked_task(client, std::move(info));
    return;
  }
  if (info->is_offline) {
    if (auto durability = inbound_durability(client); durability && durability->buffer_offline_receipt(info)) return;
  }
  auto hold = client_flush_scope(client)->try_hold();
  if (!hold) return;
  (void)receipt_queue(client).jobs.try_send(ReceiptJob{std::move(info), std::move(*hold)});
}

}  // namespace orvalis::client
