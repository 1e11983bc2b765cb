// One pass over a compressed history-sync chunk for what the client itself applies: the conversation count,
// message secrets of the stored messages, trusted-contact tokens, phone-number/LID pairs, the own push name,
// the NCT salt and the call-log records. The blob is inflated through the scanner's window and never held
// inflated whole; only what is collected is copied. Only the scanner's failures fail the scan: malformed
// content below the top level is skipped or ends its conversation.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "zadazi/base/bytes.h"
#include "zadazi/binary/jid.h"
#include "zadazi/history_sync/scanner.h"

namespace message_schema {
struct CallLogRecord;  // common.schema.h: whoever keeps a result includes it
}

namespace zadazi::history_sync {

// The order is the settings' own: Managed, BotOnly, Full, Disabled.
enum class SecretPolicy : std::uint8_t { Managed, BotOnly, Full, Disabled };

struct SecretSettings {
  SecretPolicy policy = SecretPolicy::Managed;
  bool seed_from_history = true;
  // Seconds a secret is kept, by class: 0 plain, 1 the class flag's messages, 2 bot messages.
  std::array<std::int64_t, 3> retention_seconds{};
};

struct HistoryMsgSecretRecord {
  std::string chat;
  std::string sender;
  std::string message_id;
  std::array<std::uint8_t, 32> secret{};
  std::int64_t message_ts = 0;  // seconds; 0 unknown
  std::int64_t expires_at = 0;  // seconds; 0 never
};

struct HistoryTcTokenRecord {
  std::optional<std::uint64_t> sender_timestamp;
  std::string chat;  // as written; may not parse
  std::vector<std::uint8_t> token;
  std::uint64_t token_timestamp = 0;
};

struct HistoryPnLidPair {
  std::string pn_user;
  std::string lid_user;
  friend bool operator==(const HistoryPnLidPair&, const HistoryPnLidPair&) = default;
};

inline constexpr std::size_t kCallLogRecordLimit = 1024;
inline constexpr std::size_t kCallLogByteLimit = 131072;
inline constexpr std::size_t kSecretReserveCap = 21845;

struct HistorySyncScanContext {
  SecretSettings secrets;
  std::int64_t now_seconds = 0;
  std::optional<binary::Jid> own_pn;   // non-AD
  std::optional<binary::Jid> own_lid;  // non-AD
  std::optional<std::string> own_user;
  base::Bytes payload;
};

struct HistorySyncScanResult {
  std::vector<message_schema::CallLogRecord> call_log_records;
  std::vector<HistoryTcTokenRecord> tc_token_records;
  std::vector<HistoryPnLidPair> pn_lid_pairs;
  std::optional<std::string> own_push_name;
  std::optional<std::vector<std::uint8_t>> nct_salt;
  std::uint64_t conversation_count = 0;
  base::Bytes payload;
  std::uint64_t inflated_bytes = 0;
  std::vector<HistoryMsgSecretRecord> msg_secret_records;
  bool typed_calls_suppressed = false;
  std::uint64_t malformed_call_logs = 0;
};

[[nodiscard]] std::expected<HistorySyncScanResult, HistorySyncError> scan_history_sync_blob(
    HistorySyncScanContext context);

}  // namespace zadazi::history_sync
