// The retry receipt of a message that could not be decrypted: it asks the sender to encrypt the message
// again, with this device's registration id, at most five times per message.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "internal/retry_prekeys.h"
#include "orvalis/errors/messaging_errors.h"
#include "orvalis/client/tracked_acks.h"
#include "zadazi/stanza/message_info.h"

namespace zadazi::libsignal::protocol {
class SignalProtocolError;
}

namespace orvalis::receive_internal {

// The reason a retry receipt gives for a pairwise message the engine refused (none: not the engine's).
[[nodiscard]] client::RetryReason retry_reason_for(const zadazi::libsignal::protocol::SignalProtocolError* error);

inline constexpr std::size_t kRetryCountsKept = 4096;

class RetryReceipts final : public client::ResendRequests {
 public:
  explicit RetryReceipts(std::weak_ptr<client::Client> client) : client_(std::move(client)) {}

  zadazi::runtime::Task<std::expected<bool, client::ClientError>> send_retry_receipt(
      client::SharedEnvelope envelope) override;
  // No placeholder resend from the primary device here: the message is left for the server.
  zadazi::runtime::Task<bool> send_pdo_placeholder_resend(client::SharedEnvelope envelope) override;

  // The next count for the message, or none once its budget is spent.
  [[nodiscard]] std::optional<std::uint8_t> next_count(const std::string& key);
  // Later retry receipts continue from the count the sender put on the stanza (0 changes nothing).
  [[nodiscard]] zadazi::runtime::Task<void> preseed(client::Client& client, const zadazi::stanza::MessageInfo& info,
                                                    std::uint8_t count);
  [[nodiscard]] std::uint8_t count_of(const std::string& retry_key);
  // The key of the failures noted for a message's next receipt.
  [[nodiscard]] static std::string key_of(const zadazi::stanza::MessageInfo& info);
  // The key a message's attempts are counted under: chat, id and sender, each address in its LID form when
  // one is known, so that a message redelivered under the other form counts on.
  [[nodiscard]] static zadazi::runtime::Task<std::string> retry_cache_key(client::Client& client,
                                                                         const zadazi::stanza::MessageInfo& info);

  void set_admission(std::function<bool(const zadazi::binary::Jid&, const zadazi::binary::Jid&, std::uint8_t)> policy);
  [[nodiscard]] std::uint64_t dropped() const noexcept { return dropped_.load(std::memory_order_acquire); }

  // Why the message did not decrypt and whether its sender wants the failure shown, for its next receipt.
  void note_failure(const zadazi::stanza::MessageInfo& info, client::RetryReason reason, bool show_fail);

  // The receipt's `meta` child is written only when both of these account properties are on.
  static constexpr std::int32_t kReceiptModeBitmaskProp = 30084;
  static constexpr std::int32_t kSendHiddenFailuresProp = 31113;

 private:
  // True when the receipt went out; false when it was skipped (a bot's message).
  zadazi::runtime::Task<std::expected<bool, client::ClientError>> build_and_send(client::Client& client,
                                                                                const zadazi::stanza::MessageInfo& info,
                                                                                std::uint8_t count,
                                                                                client::RetryReason reason,
                                                                                bool show_fail);

  std::weak_ptr<client::Client> client_;
  RetryPreKeys prekeys_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::uint8_t> counts_;
  struct Failure {
    client::RetryReason reason = client::RetryReason::UnknownError;
    bool show_fail = true;
  };
  std::unordered_map<std::string, Failure> failures_;
  std::shared_ptr<const std::function<bool(const zadazi::binary::Jid&, const zadazi::binary::Jid&, std::uint8_t)>>
      admission_;
  std::atomic<std::uint64_t> dropped_{0};  // receipts left unsent: budget spent or dropped by the policy
};

}  // namespace orvalis::receive_internal
