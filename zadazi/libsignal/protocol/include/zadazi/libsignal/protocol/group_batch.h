// Batch decryption of the sender-key nodes of one received message: per node, under the lock of its
// sender-key name, load the record, decrypt, store; then hand the plaintext on, or report the failure
// and ask for a retry. The client's side is reached through GroupBatchClient.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zadazi/libsignal/protocol/provider.h"
#include "zadazi/libsignal/protocol/stores.h"

namespace zadazi::libsignal::protocol {

enum class ChatKind : std::uint8_t { Group, Broadcast, StatusBroadcast, Direct, Newsletter };

struct GroupEnvelope {
  std::string chat;  // text form of the chat address
  ChatKind chat_kind = ChatKind::Group;
  std::string sender;       // text form of the sender's device address
  std::string sender_user;  // the sender without its device part
  std::uint32_t sender_device = 0;
  std::string message_id;
  std::int64_t server_timestamp = 0;  // seconds since 1970
  bool status = false;                // the stanza marks a status update
  std::array<std::uint8_t, 16> waiter_key{};
};

struct SkmsgEntry {
  std::string enc_type;
  std::vector<std::uint8_t> ciphertext;
  std::uint32_t node = 0;  // reference to the enc node, passed back to the client
  std::uint8_t attribute = 0;
};

enum class DecryptFailureCode : std::uint8_t {
  Malformed = 2,
  NoSenderKeyState = 4,
  InvalidMessage = 8,
  Crypto = 10,
  Other = 11,
  Backend = 12,
  ProcessingFailed = 13,
  Refused = 14,
};

enum class RetryFollowUpCode : std::uint8_t {
  CryptoBackend = 0,
  NoStateKnownDevice = 1,
  InvalidMessage = 4,
  InvalidSignature = 5,
  InvalidSenderKeySession = 8,
  NoStateUnknownDevice = 11,
  Plain = 12,
};

[[nodiscard]] DecryptFailureCode decrypt_failure_code(const SignalProtocolError& e) noexcept;
[[nodiscard]] std::optional<RetryFollowUpCode> retry_follow_up_code(const SignalProtocolError& e) noexcept;

struct GroupBatchOutcome {
  std::optional<std::uint32_t> failure_code;  // 3 refused by the gate, 7 processing failed and nothing answered
  bool status_undecrypted = false;
  bool receipt_allowed = false;
  bool unknown_device = false;
  std::optional<RetryFollowUpCode> deferred_retry_code;
};

enum class LogLevel : std::uint8_t { Debug, Warn };

// What the batch needs of the protocol client.
class GroupBatchClient {
 public:
  virtual ~GroupBatchClient() = default;
  virtual SenderKeyStore& sender_keys() = 0;
  // Holds the name's lock until the returned handle is dropped.
  virtual Async<std::shared_ptr<void>> lock_sender_key(const core::SenderKeyName& name) = 0;
  virtual Async<bool> is_known_device(const GroupEnvelope& env) = 0;
  virtual Async<void> trigger_device_sync(const std::string& user) = 0;
  virtual void capture_plaintext(const GroupEnvelope& env, const SkmsgEntry& entry,
                                 const std::vector<std::uint8_t>& plaintext) = 0;
  // Failure text, or the result bit (false: no receipt for this message).
  virtual Async<std::expected<bool, std::string>> handle_decrypted_plaintext(const GroupEnvelope& env,
                                                                             const std::vector<std::uint8_t>& plaintext,
                                                                             const SkmsgEntry& entry) = 0;
  virtual void report_decrypt_failure(const GroupEnvelope& env, const SkmsgEntry& entry, DecryptFailureCode code) = 0;
  // The failure event without the waiter handling, for expired statuses.
  virtual void publish_decrypt_failure(const GroupEnvelope& env, const SkmsgEntry& entry, DecryptFailureCode code) = 0;
  virtual Async<void> recover_retained_message(const GroupEnvelope& env) = 0;
  virtual Async<void> send_retry_receipt_task(const GroupEnvelope& env, const std::optional<std::string>& alternate,
                                              RetryFollowUpCode code, bool log_failures) = 0;
  virtual Async<void> send_retry_receipt(const GroupEnvelope& env, bool log_failures) = 0;
  virtual void maybe_spawn_message_side_task(const GroupEnvelope& env, RetryFollowUpCode code) = 0;
  [[nodiscard]] virtual std::int64_t now_seconds() = 0;
  // Both connection-state conditions of the receive path hold.
  [[nodiscard]] virtual bool connection_conditions() = 0;
  virtual void log(LogLevel level, std::string text) = 0;
  // The runtime's crypto back-end, when it supplies one; the engine's own primitives otherwise.
  [[nodiscard]] virtual const CryptoProvider* crypto_provider() { return nullptr; }
};

[[nodiscard]] Async<GroupBatchOutcome> decrypt_group_messages(GroupBatchClient& client, const GroupEnvelope& env,
                                                              const std::vector<SkmsgEntry>& entries,
                                                              std::optional<std::string> alternate_sender,
                                                              bool log_failures);

}  // namespace zadazi::libsignal::protocol
