#include "internal/retry_receipts.h"

#include <platform/log/log.h>

#include <algorithm>
#include <boost/asio/awaitable.hpp>

#include "orvalis/client/client.h"
#include "orvalis/client/client_caches.h"
#include "orvalis/client/client_signal_operations.h"
#include "orvalis/persistence/persistence_manager.h"
#include "orvalis/receive/prepared_message.h"
#include "orvalis/store/backend.h"
#include "zadazi/binary/error.h"
#include "zadazi/binary/node.h"
#include "zadazi/libsignal/protocol/error.h"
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

client::RetryReason retry_reason_for(const zadazi::libsignal::protocol::SignalProtocolError* error) {
  using Kind = zadazi::libsignal::protocol::SignalProtocolError::Kind;
  using client::RetryReason;
  if (error == nullptr) return RetryReason::UnknownError;
  switch (error->kind()) {
    case Kind::UnknownPreKey:
    case Kind::UnknownSignedPreKey:
      return RetryReason::InvalidKeyId;
    case Kind::NoSession:
      return RetryReason::NoSession;
    case Kind::AuthenticationFailed:
      return RetryReason::BadMac;
    case Kind::InvalidMessage:
      return RetryReason::InvalidMessage;
    case Kind::UntrustedIdentity:
      return RetryReason::InvalidKey;
    default:
      return RetryReason::UnknownError;
  }
}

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

Task<std::string> RetryReceipts::retry_cache_key(client::Client& client, const zadazi::stanza::MessageInfo& info) {
  const auto chat = co_await client.signal_operations().resolve_lid_jid(info.chat);
  const auto sender = co_await client.signal_operations().resolve_lid_jid(info.sender);
  co_return chat.to_string() + ":" + std::string(info.id.view()) + ":" + sender.to_string();
}

Task<void> RetryReceipts::preseed(client::Client& client, const zadazi::stanza::MessageInfo& info,
                                  std::uint8_t count) {
  if (count == 0) co_return;
  const std::string key = co_await retry_cache_key(client, info);
  {
    std::lock_guard lock(mutex_);
    if (counts_.size() >= kRetryCountsKept && !counts_.contains(key)) counts_.clear();
    counts_[key] = std::min(count, receive::kMaxRetryCount);
  }
  platform::log::debug("orvalis::message::receive", "[msg:{}] Sender retry count {} pre-seeded into cache",
                       zadazi::binary::redacted_id(info.id.view()), count);
}

std::uint8_t RetryReceipts::count_of(const std::string& retry_key) {
  std::lock_guard lock(mutex_);
  auto it = counts_.find(retry_key);
  return it == counts_.end() ? 0 : it->second;
}

void RetryReceipts::set_admission(
    std::function<bool(const zadazi::binary::Jid&, const zadazi::binary::Jid&, std::uint8_t)> policy) {
  std::lock_guard lock(mutex_);
  admission_ = policy ? std::make_shared<const decltype(policy)>(std::move(policy)) : nullptr;
}

void RetryReceipts::note_failure(const zadazi::stanza::MessageInfo& info, client::RetryReason reason, bool show_fail) {
  std::lock_guard lock(mutex_);
  if (failures_.size() >= kRetryCountsKept && !failures_.contains(key_of(info))) failures_.clear();
  failures_[key_of(info)] = Failure{reason, show_fail};
}

Task<std::expected<bool, client::ClientError>> RetryReceipts::send_retry_receipt(client::SharedEnvelope envelope) {
  auto client = client_.lock();
  if (!client || !envelope || envelope->id.empty()) co_return false;
  const auto& info = *envelope;
  const auto id = zadazi::binary::redacted_id(info.id.view());
  Failure failure;
  {
    std::lock_guard lock(mutex_);
    if (auto it = failures_.find(key_of(info)); it != failures_.end()) {
      failure = it->second;
      failures_.erase(it);
    }
  }
  const auto reason_name = client::debug_string(failure.reason);
  const auto count = next_count(co_await retry_cache_key(*client, info));
  if (!count) {
    platform::log::debug("orvalis::message::retry",
                         "Max retries ({}) reached for message {} from {} [{}]. Requesting PDO fallback.",
                         receive::kMaxRetryCount, id, info.sender.to_string(), reason_name);
    dropped_.fetch_add(1, std::memory_order_release);
    (void)co_await send_pdo_placeholder_resend(envelope);
    co_return false;
  }
  if (*count >= 4)
    platform::log::warn("orvalis::message::retry", "High retry count ({}) for message {} in chat {} from {} [{}]",
                        *count, id, info.chat.to_string(), info.sender.to_string(), reason_name);
  if (!info.is_from_me && !info.involves_bot()) {
    std::shared_ptr<const std::function<bool(const zadazi::binary::Jid&, const zadazi::binary::Jid&, std::uint8_t)>>
        policy;
    {
      std::lock_guard lock(mutex_);
      policy = admission_;
    }
    if (policy && (*policy)(info.chat, info.sender, *count)) {
      platform::log::debug("orvalis::message::retry",
                           "[msg:{}] retry receipt to {} in {} dropped by DecryptFailureAdmission policy", id,
                           info.sender.to_string(), info.chat.to_string());
      if (*count == 1) (void)co_await send_pdo_placeholder_resend(envelope);
      dropped_.fetch_add(1, std::memory_order_release);
      co_return false;
    }
  }
  auto sent = co_await build_and_send(*client, info, *count, failure.reason, failure.show_fail);
  // A first attempt also asks the account's phone for the message, whatever became of the receipt.
  if (*count == 1) (void)co_await send_pdo_placeholder_resend(envelope);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  if (*sent)
    platform::log::debug("orvalis::message::retry", "Sent retry receipt #{} for message {} in chat {} from {} [{}]",
                         *count, id, info.chat.to_string(), info.sender.to_string(), reason_name);
  co_return false;
}

Task<std::expected<bool, client::ClientError>> RetryReceipts::build_and_send(client::Client& client,
                                                                            const zadazi::stanza::MessageInfo& info,
                                                                            std::uint8_t count,
                                                                            client::RetryReason reason,
                                                                            bool show_fail) {
  const auto id = zadazi::binary::redacted_id(info.id.view());
  if (info.involves_bot()) {
    platform::log::debug("orvalis::retry", "Skipping retry receipt for message {} from bot {} in non-bot chat {}", id,
                         info.sender.to_string(), info.chat.to_string());
    co_return false;
  }
  platform::log::debug("orvalis::retry", "Sending retry receipt #{} for message {} in chat {} from {} (reason: {})",
                       count, id, info.chat.to_string(), info.sender.to_string(), client::debug_string(reason));
  const auto snapshot = client.persistence().device_snapshot();
  const std::uint32_t registration = snapshot->row.registration_id;
  zadazi::binary::ByteContent reg{
      static_cast<std::uint8_t>(registration >> 24), static_cast<std::uint8_t>(registration >> 16),
      static_cast<std::uint8_t>(registration >> 8), static_cast<std::uint8_t>(registration)};
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(info.timestamp.time_since_epoch()).count();
  NodeBuilder retry("retry");
  retry.attr_str_core("v", "1")
      .attr_str_core("id", info.id.view())
      .attr_str_core("t", std::to_string(seconds))
      .attr_str_core("count", std::to_string(count));
  if (const auto error = client::retry_error_attribute(reason)) retry.attr_string_core("error", *error);
  std::vector<Node> children;
  children.push_back(retry.build());
  children.push_back(NodeBuilder("registration").bytes_content(std::move(reg)).build());
  // To a group the receipt goes to the chat; otherwise to the very device that sent the message.
  const zadazi::binary::Jid to = info.is_group ? info.chat : info.sender;
  // From the second attempt on, and always towards hosted devices, the sender gets a fresh bundle of ours.
  const bool hosted = to.device == 99 || to.server == zadazi::binary::JidServer::Hosted ||
                      to.server == zadazi::binary::JidServer::HostedLid;
  if (count >= 2 || hosted) {
    auto backend = client.persistence().backend();
    if (!backend) co_return false;
    auto prekey = co_await prekeys_.choose(client.persistence(), *backend);
    if (!prekey) {
      platform::log::error("orvalis::message::retry", "Failed to send retry receipt for message {} [{}]: {}", id,
                           client::debug_string(reason), prekey.error());
      co_return false;
    }
    children.push_back(retry_key_bundle(snapshot->row, *prekey));
  }
  if (!show_fail) {
    auto props = client.caches().ab_props();
    if (props && (co_await props->is_enabled(kReceiptModeBitmaskProp)).value_or(false) &&
        (co_await props->is_enabled(kSendHiddenFailuresProp)).value_or(false))
      children.push_back(NodeBuilder("meta").attr_str_core("mode", "4").build());
  }
  // Sent by the account itself: another of its devices, by phone-number user or by LID.
  const auto& own_pn = snapshot->row.pn;
  const auto& own_lid = snapshot->row.lid;
  const bool own = (own_pn && info.sender.user.view() == own_pn->user.view()) ||
                   (own_lid && info.sender.server == zadazi::binary::JidServer::Lid &&
                    info.sender.user.view() == own_lid->user.view());
  NodeBuilder b("receipt");
  b.attr_to(to).attr_str_core("id", info.id.view()).attr_str_core("type", "retry");
  if (info.is_group) {
    b.attr_jid_core("participant", info.sender);
  } else if (own) {
    if (info.category.is_peer())
      b.attr_str_core("category", "peer");
    else
      b.attr_jid_core("recipient", info.recipient.value_or(info.chat));
  }
  b.children(std::move(children));
  auto sent = co_await client.send_node(b.build());
  if (!sent) {
    if (sent.error().kind() != client::ClientError::Kind::NotConnected)
      platform::log::warn("orvalis::receipt", "[msg:{}] Failed to send retry receipt: {}", id, sent.error().message());
    co_return std::unexpected(std::move(sent.error()));
  }
  co_return true;
}

Task<bool> RetryReceipts::send_pdo_placeholder_resend(client::SharedEnvelope) { co_return false; }

}  // namespace orvalis::receive_internal
