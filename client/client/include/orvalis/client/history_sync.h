// History sync: the chunks of chat history the account's primary device sends, admitted, queued and
// processed at most two at a time. A chunk comes inline or as an encrypted blob on the media hosts; it is
// downloaded, made durable or captured by the application's hooks, scanned once, applied (own push name,
// NCT salt, LID-PN pairs, trusted-contact tokens, message secrets) and published as ClientEvent::HistorySync
// and one ClientEvent::HistoryCallLog per call-log record. The "hist_sync" receipt that tells the phone the
// chunk was taken goes out only after the payload was obtained and scanned, whatever the hooks, so a
// failed download or scan is never reported as taken.
//
// Entry points for the receive path: HistorySyncQueue::enqueue from the inbound commit when a
// HistorySyncDurabilityHook is registered (its failure withholds the acknowledgement), admit_history_sync
// otherwise. Both queue the job for the client's history-sync worker, which waits for a processing permit
// and runs run_history_sync_task.
//
// Locks: a ticket's mutex before the accounting's mutex; both short, never held across a suspension.
#pragma once

#include <zadazi/runtime/runtime.h>
#include <zadazi/runtime/semaphore.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvalis/client/durability_hooks.h"
#include "zadazi/base/bytes.h"

namespace zadazi::stanza {
struct MessageInfo;
}

namespace orvalis::client {

class Client;

inline constexpr std::string_view kHistorySyncLog = "orvalis::history_sync";
inline constexpr std::size_t kHistorySyncPermits = 2;
// Inline payloads up to this size are joined in place; larger ones on the blocking pool, under a permit.
inline constexpr std::size_t kInlineJoinInPlace = 262143;
// Payloads below this size are scanned on the async thread.
inline constexpr std::size_t kScanInPlaceBelow = 262144;
inline constexpr std::size_t kHistorySyncQueueCapacity = 64;

enum class HistorySyncType : std::int32_t {
  InitialBootstrap = 0,
  InitialStatusV3 = 1,
  Full = 2,
  Recent = 3,
  PushName = 4,
  NonBlockingData = 5,
  OnDemand = 6,
  NoHistory = 7,
  MessageAccessStatus = 8,
  RecentConversationsOnDemand = 9,
};
// "INITIAL_BOOTSTRAP", ...
[[nodiscard]] std::string_view history_sync_type_name(HistorySyncType type) noexcept;
// "Some(FULL)" or "None".
[[nodiscard]] std::string history_sync_type_text(std::optional<HistorySyncType> type);

// The announcing message: chat and sender in text form, and its id.
struct HistorySyncReceiptTarget {
  std::string chat;
  std::string sender;
  std::string message_id;
};

// What the hooks are told of a chunk.
struct HistorySyncSummary {
  std::optional<std::uint64_t> file_length;
  std::optional<std::uint64_t> inline_length;
  std::optional<HistorySyncType> sync_type;
  std::optional<std::string> original_message_id;
  std::optional<std::uint32_t> chunk_order;
  std::optional<std::uint32_t> progress;
};

// The decoded notification: the inline payload, or the external blob's media fields.
struct HistoryNotice {
  std::optional<std::uint64_t> file_length;
  std::optional<HistorySyncType> sync_type;
  std::optional<zadazi::base::Bytes> inline_payload;
  std::optional<std::string> direct_path;
  std::optional<std::vector<std::uint8_t>> media_key;
  std::optional<std::vector<std::uint8_t>> file_sha256;
  std::optional<std::vector<std::uint8_t>> file_enc_sha256;
  std::optional<std::string> original_message_id;
  std::optional<std::uint32_t> chunk_order;
  std::optional<std::uint32_t> progress;

  [[nodiscard]] HistorySyncSummary summary() const;
};

// The notification of a decrypted plaintext (device-sent wrapper included), with its inline payload shared
// with the plaintext; none when the message carries none.
[[nodiscard]] std::expected<std::optional<HistoryNotice>, std::string> read_history_notice(
    const zadazi::base::Bytes& plaintext);

struct HistorySyncStats {
  std::uint64_t in_flight_jobs = 0;
  std::uint64_t peak_in_flight_jobs = 0;
  std::uint64_t in_flight_bytes = 0;
  std::uint64_t peak_in_flight_bytes = 0;
  std::uint64_t epoch = 0;
};

struct HistorySyncAccounts;

// One job's share of the accounting, its receipt target when durable, and its processing permit; the last
// reference gives all of them back.
class HistorySyncTicket {
 public:
  HistorySyncTicket(std::shared_ptr<HistorySyncAccounts> accounts, std::uint64_t bytes);
  ~HistorySyncTicket();
  HistorySyncTicket(const HistorySyncTicket&) = delete;
  HistorySyncTicket& operator=(const HistorySyncTicket&) = delete;

  void set_bytes(std::uint64_t bytes);
  void attach_receipt_target(HistorySyncReceiptTarget target);
  [[nodiscard]] std::optional<HistorySyncReceiptTarget> take_receipt_target();
  void attach_permit(zadazi::runtime::SemaphorePermit permit);
  [[nodiscard]] bool holds_permit() const;
  // Takes a permit without waiting unless one is held; false when none is free.
  [[nodiscard]] bool ensure_permit();

 private:
  std::shared_ptr<HistorySyncAccounts> accounts_;
  std::uint64_t epoch_;
  mutable std::mutex mutex_;
  std::uint64_t bytes_;
  std::optional<HistorySyncReceiptTarget> target_;
  zadazi::runtime::SemaphorePermit permit_;
};

struct HistorySyncJob {
  std::string message_id;
  HistoryNotice notice;
  std::shared_ptr<HistorySyncTicket> ticket;
};

// Told of every chunk after its payload was obtained; its failure withholds the receipt.
class HistorySyncCaptureHook {
 public:
  virtual ~HistorySyncCaptureHook() = default;
  [[nodiscard]] virtual zadazi::runtime::Task<HookResult> capture(std::shared_ptr<Client> client,
                                                                  std::string message_id,
                                                                  std::optional<HistorySyncType> type,
                                                                  zadazi::base::Bytes payload) = 0;
};
using HistorySyncSkipPredicate = std::function<bool(const HistorySyncSummary&)>;

// Set once; a second call is refused (false).
bool set_history_sync_capture_hook(Client& client, std::shared_ptr<HistorySyncCaptureHook> hook);
bool set_history_sync_skip_predicate(Client& client, HistorySyncSkipPredicate predicate);

[[nodiscard]] HistorySyncStats history_sync_stats(Client& client);
// A new ticket accounting `bytes`.
[[nodiscard]] std::shared_ptr<HistorySyncTicket> track_history_sync_admission(Client& client, std::uint64_t bytes);
// New epoch, counters to 0; tickets of the old epoch then leave the counters alone. Permits are untouched.
void reset_history_sync_accounting(Client& client);
// Shutting down: the client was shut down or is terminated.
[[nodiscard]] bool is_shutting_down(Client& client);

struct HistorySyncQueue {
  // The durable admission: persists the chunk through the HistorySyncDurabilityHook and queues the job.
  // Succeeds doing nothing without a hook, for a message not from the account's primary device, or for a
  // message without a notification.
  [[nodiscard]] static zadazi::runtime::Task<HookResult> enqueue(zadazi::base::Bytes plaintext,
                                                                 const zadazi::stanza::MessageInfo& info,
                                                                 Client& client);
};

// The receive path's own admission when no durability hook is registered: a job without a receipt target.
// False when the queue is full or gone (the job is dropped).
bool admit_history_sync(Client& client, std::string message_id, HistoryNotice notice);

[[nodiscard]] zadazi::runtime::Task<std::optional<zadazi::runtime::SemaphorePermit>> acquire_history_sync_permit(
    Client& client);
[[nodiscard]] zadazi::runtime::Task<void> run_history_sync_task(Client& client, HistorySyncJob job,
                                                                zadazi::runtime::SemaphorePermit permit);
[[nodiscard]] zadazi::runtime::Task<void> process_history_sync(Client& client, HistorySyncJob& job,
                                                               std::optional<HistorySyncReceiptTarget> target);

}  // namespace orvalis::client
