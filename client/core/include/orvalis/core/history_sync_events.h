// The payloads of the two history-sync events: one per scanned chunk, with the compressed payload exactly as
// obtained (the application reads the chat history from it), and one per call-log record the chunk held.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "zadazi/base/bytes.h"
#include "zadazi/binary/jid.h"

namespace message_schema {
struct CallLogRecord;
}

namespace orvalis::client {

struct HistorySyncEvent {
  std::optional<std::string> original_message_id;
  std::optional<std::uint32_t> chunk_order;
  std::optional<std::uint32_t> progress;
  zadazi::base::Bytes payload;  // zlib-compressed HistorySync
  std::uint64_t inflated_bytes = 0;
  std::uint32_t kind = 3;
  std::int32_t sync_type = 0;  // 0 when the notification had none
};

struct HistoryCallLogEvent {
  std::optional<std::int32_t> sync_type;
  std::optional<std::uint32_t> chunk_order;
  std::optional<zadazi::binary::Jid> peer;
  std::shared_ptr<const message_schema::CallLogRecord> record;
  std::optional<std::chrono::sys_seconds> start;  // UTC
  std::uint32_t reserved = 0;
  // Whether the peer is the account's own phone-number or LID address; none without a peer or own address.
  std::optional<bool> peer_is_self;
};

}  // namespace orvalis::client
