#include "internal/retry_receipts.h"

#include <platform/log/log.h>

#include <algorithm>
#include <boost/asio/awaitable.hpp>

#include "orvalis/client/client.h"
#include "orvalis/persistence/persistence_manager.h"
#include "orvalis/receive/prepared_message.h"
#include "orvalis/store/backend.h"
#include "zadazi/binary/error.h"
#include "zadazi/binary/node.h"
#include "zadazi/stanza/message_info.h"

namespace orvalis::receive_internal {

using zadazi::binary::Node;
using zadazi::binary::NodeBuilder;
using zadazi::runtime::Task;

namespace {

zadazi::binary::ByteContent bytes_of(std::span<const std::uint8_t> b) {
  return zadazi::binary::ByteContent(b.begin(), b.end());
}

zadazi::binary::ByteContent id24(std::uint32_t id) {
  return zadazi::binary::ByteContent{static_cast<std::uint8_t>(id >> 16), static_cast<std::uint8_t>(id >> 8),
                                     static_cast<std::uint8_t>(id)};
}

Node leaf(std::string_view tag, zadazi::binary::ByteContent content) {
  return NodeBuilder(tag).bytes_content(std::move(content)).build();
}

// type, identity, the one-time pre-key, the signed pre-key and the account's device identity.
Node retry_key_bundle(const store::Device& row, const RetryPreKey& prekey) {
  std::vector<Node> keys;
  keys.push_back(leaf("type", zadazi::binary::ByteContent{0x05}));
  keys.push_back(leaf("identity", bytes_of(row.identity_key.public_key)));
  keys.push_back(
      NodeBuilder("key").children({leaf("id", id24(prekey.id)), leaf("value", bytes_of(prekey.public_key))}).build());
  keys.push_back(
      NodeBuilder("skey")
          .children({leaf("id", id24(row.signed_pre_key_id)), leaf("value", bytes_of(row.signed_pre_key.public_key)),
                     leaf("signature", bytes_of(row.signed_pre_key_signature))})
          .build());
  if (row.account) keys.push_back(leaf("device-identity", bytes_of(row.account->span())));
  return NodeBuilder("keys").children(std::move(keys)).build();
}

}  // namespace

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
  // From the second attempt on, and always towards hosted devices, the sender gets a fresh bundle of ours.
  const bool hosted = info.sender.device == 99 || info.sender.server == zadazi::binary::JidServer::Hosted ||
                      info.sender.server == zadazi::binary::JidServer::HostedLid;
  if (*count >= 2 || hosted) {
    auto backend = client->persistence().backend();
    if (!backend) co_return false;
    auto prekey = co_await prekeys_.choose(client->persistence(), *backend);
    if (!prekey) {
      platform::log::error("orvalis::message::retry", "Failed to send retry receipt for message {}: {}",
                           zadazi::binary::redacted_id(info.id.view()), prekey.error());
      co_return false;
    }
    children.push_back(retry_key_bundle(snapshot->row, *prekey));
  }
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
