#include "internal/retry_receipts.h"

#include <platform/log/log.h>

#include <algorithm>
#include <boost/asio/awaitable.hpp>

#include "orvalis/client/client.h"
#include "orvalis/persistence/persistence_manager.h"
#include "orvalis/receive/prepared_message.h"
#include "zadazi/binary/error.h"
#include "zadazi/binary/node.h"
#include "zadazi/stanza/message_info.h"

namespace orvalis::receive_internal {

using zadazi::binary::Node;
using zadazi::binary::NodeBuilder;
using zadazi::runtime::Task;

std::optional<std::uint8_t> RetryReceipts::next_count(const std::string& key) {
  std::lock_guard lock(mutex_);
  if (counts_.size() >= kRetryCountsKept && !counts_.contains(key)) counts_.clear();
  auto& count = counts_[key];
  if (count >= receive::kMaxRetryCount) return std::nullopt;
  return ++count;
}

std::string RetryReceipts::key_of(const zadazi::stanza::MessageInfo& info) {
  return info.chat.to_string() + "/" + info.sender.to_string() + "/" + std::string(info.id.view());
}

void RetryReceipts::preseed(const zadazi::stanza::MessageInfo& info, std::uint8_t count) {
  if (count == 0) return;
  {
    std::lock_guard lock(mutex_);
    if (counts_.size() >= kRetryCountsKept && !counts_.contains(key_of(info))) counts_.clear();
    counts_[key_of(info)] = std::min(count, receive::kMaxRetryCount);
  }
  platform::log::debug("orvalis::message::receive", "[msg:{}] Sender retry count {} pre-seeded into cache",
                       zadazi::binary::redacted_id(info.id.view()), count);
}

std::uint8_t RetryReceipts::count_of(const zadazi::stanza::MessageInfo& info) {
  std::lock_guard lock(mutex_);
  auto it = counts_.find(key_of(info));
  return it == counts_.end() ? 0 : it->second;
}

Task<std::expected<bool, client::ClientError>> RetryReceipts::send_retry_receipt(client::SharedEnvelope envelope) {
  auto client = client_.lock();
  if (!client || !envelope || envelope->id.empty()) co_return false;
  const auto& info = *envelope;
  const auto count = next_count(key_of(info));
  if (!count) {
    platform::log::warn("orvalis::receipt", "[msg:{}] Retry budget spent; leaving the message for the server",
                        zadazi::binary::redacted_id(info.id.view()));
    co_return false;
  }
  const auto snapshot = client->persistence().device_snapshot();
  const std::uint32_t registration = snapshot->row.registration_id;
  zadazi::binary::ByteContent reg{
      static_cast<std::uint8_t>(registration >> 24), static_cast<std::uint8_t>(registration >> 16),
      static_cast<std::uint8_t>(registration >> 8), static_cast<std::uint8_t>(registration)};
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(info.timestamp.time_since_epoch()).count();
  std::vector<Node> children;
  children.push_back(NodeBuilder("retry")
                         .attr_str_core("count", std::to_string(*count))
                         .attr_str_core("id", info.id.view())
                         .attr_str_core("t", std::to_string(seconds))
                         .attr_str_core("v", "1")
                         .build());
  children.push_back(NodeBuilder("registration").bytes_content(std::move(reg)).build());
  NodeBuilder b("receipt");
  b.attr_str_core("id", info.id.view()).attr_to(info.chat).attr_str_core("type", "retry");
  if (info.is_group || zadazi::stanza::is_status_broadcast(info.chat)) b.attr_jid_core("participant", info.sender);
  if (info.recipient) b.attr_jid_core("recipient", *info.recipient);
  b.children(std::move(children));
  auto sent = co_await client->send_node(b.build());
  if (!sent) {
    if (sent.error().kind() != client::ClientError::Kind::NotConnected)
      platform::log::warn("orvalis::receipt", "[msg:{}] Failed to send retry receipt: {}",
                          zadazi::binary::redacted_id(info.id.view()), sent.error().message());
    co_return std::unexpected(std::move(sent.error()));
  }
  co_return false;
}

Task<bool> RetryReceipts::send_pdo_placeholder_resend(client::SharedEnvelope) { co_return false; }

}  // namespace orvalis::receive_internal
