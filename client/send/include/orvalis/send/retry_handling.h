// The answer to another device's retry receipt: the receipt is checked (well formed, a known device, not
// already being answered, within the per-chat resend cap), the cryptographic state that made the message
// undecryptable is repaired (the key bundle the receipt carries, the session with the device, or a fresh
// sender key for a group), and the cached sent message is encrypted again for exactly that one device and
// sent once the Signal cache is committed. Refusals and gaps are logged and end the handling successfully;
// only stanza errors, requester-address errors and resend errors are returned.
//
//   orvalis::send::install_retry_handling(*client);   // before the client connects
#pragma once

#include <zadazi/runtime/runtime.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "orvalis/client/cache_config.h"
#include "zadazi/base/dyn_error.h"
#include "zadazi/binary/jid.h"
#include "zadazi/binary/node.h"
#include "zadazi/send/retry_resend.h"
#include "zadazi/store/portable_cache.h"

namespace orvalis::client {
class Client;
struct Receipt;
}  // namespace orvalis::client
namespace orvalis::devices {
class RetrySessionSide;
}

namespace orvalis::send {

inline constexpr std::string_view kRetryLog = "orvalis::retry";

// Which chat a retry concerns and which device asked; none: the receipt is ignored (logged).
struct RetryAddressing {
  zadazi::binary::Jid chat;
  zadazi::binary::Jid sender;
  bool is_bot = false;
  bool bot_marker = false;  // a bot's primary device
};

// A bot: the bot server, or device 0 of a phone user beginning with "1313555" or "131655500".
[[nodiscard]] bool is_retry_bot(const zadazi::binary::Jid& jid) noexcept;

[[nodiscard]] std::optional<RetryAddressing> resolve_retry_addressing(const zadazi::binary::Jid& from,
                                                                      const zadazi::binary::Jid& envelope_sender,
                                                                      const zadazi::binary::Node& receipt,
                                                                      const std::optional<zadazi::binary::Jid>& own_pn,
                                                                      const std::optional<zadazi::binary::Jid>& own_lid);

struct IncomingRetry {
  std::optional<zadazi::binary::Jid> recipient;
  zadazi::binary::Jid chat;
  zadazi::binary::Jid requester;
  zadazi::binary::Jid receipt_chat;
  bool requester_is_bot = false;
  bool requester_is_bot_primary = false;

  [[nodiscard]] static std::optional<IncomingRetry> from_receipt(const client::Receipt& receipt,
                                                                 const zadazi::binary::Node& node,
                                                                 const std::optional<zadazi::binary::Jid>& own_pn,
                                                                 const std::optional<zadazi::binary::Jid>& own_lid);
};

// "count" as an unsigned 8-bit decimal (optional "+"); 1 when missing or not such a number.
[[nodiscard]] std::uint8_t retry_count_of(const zadazi::binary::Node& retry) noexcept;

// A policy that may drop group and status retries from other users: true drops.
using RetryAdmission = std::function<bool(const zadazi::binary::Jid& chat, const zadazi::binary::Jid& requester,
                                          std::uint8_t count)>;

// What the retry handling of one client keeps between receipts.
class RetryHandling {
 public:
  // `recreations`: the limits of the per-device record of session recreations.
  RetryHandling(zadazi::runtime::Runtime& runtime, const client::CacheLimits& recreations);

  // False when the key is held by another run.
  bool begin(const std::string& key);
  void end(const std::string& key);
  [[nodiscard]] std::size_t in_flight() const;

  void set_admission(RetryAdmission policy);
  [[nodiscard]] std::shared_ptr<const RetryAdmission> admission() const;

  // The device's last session recreation (runtime clock, nanoseconds).
  [[nodiscard]] zadazi::runtime::Task<std::optional<std::uint64_t>> last_recreation(const zadazi::binary::Jid& device);
  [[nodiscard]] zadazi::runtime::Task<void> set_last_recreation(const zadazi::binary::Jid& device, std::uint64_t at);

  // Counts of what the handling did, for its callers' checks.
  std::atomic<std::uint64_t> resends{0};
  std::atomic<std::uint64_t> rotations{0};
  std::atomic<std::uint64_t> handled{0};  // receipts whose handling has ended, however it ended

 private:
  mutable std::mutex mutex_;
  std::set<std::string> in_flight_;
  std::shared_ptr<const RetryAdmission> admission_;
  zadazi::store::PortableCache<zadazi::binary::Jid, std::uint64_t, zadazi::binary::JidHash, zadazi::binary::JidEqual>
      recreations_;
};

// The client's side of the session repairs with one device, over its Signal cache, store and address locks.
[[nodiscard]] std::unique_ptr<devices::RetrySessionSide> client_retry_session_side(client::Client& client,
                                                                                  RetryHandling& handling,
                                                                                  const zadazi::binary::Jid& device);

// One cached message encrypted again for the one device, committed, then sent.
[[nodiscard]] zadazi::runtime::Task<std::expected<void, zadazi::base::DynError>> retry_resend(
    client::Client& client, const zadazi::send::RetryResendRequest& request);

// The key bundle of the receipt installed as a new session with `device`; false: present but rejected.
[[nodiscard]] zadazi::runtime::Task<bool> parse_retry_key_bundle(client::Client& client, const IncomingRetry& retry,
                                                                 const zadazi::binary::Jid& device,
                                                                 const zadazi::binary::Node& receipt, bool own_device);

// Flushes the Signal cache, only logging a failure under the label.
[[nodiscard]] zadazi::runtime::Task<void> flush_signal_cache_logged(client::Client& client, const std::string& label);

// Marks `device` as lacking the account's sender key of the retry's chat; failures are logged.
[[nodiscard]] zadazi::runtime::Task<void> forget_sender_key_for_retry(client::Client& client,
                                                                      const IncomingRetry& retry,
                                                                      const zadazi::binary::Jid& device);

[[nodiscard]] zadazi::runtime::Task<std::expected<void, zadazi::base::DynError>> handle_retry_receipt(
    std::shared_ptr<client::Client> client, RetryHandling& handling, const client::Receipt& receipt,
    const zadazi::binary::Node& node);

// Installs the handling in the client's retry-receipt slot; the returned state lives as long as the slot.
std::shared_ptr<RetryHandling> install_retry_handling(client::Client& client);

}  // namespace orvalis::send
