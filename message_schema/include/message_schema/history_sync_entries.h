// Decode entries of the history-sync records and of the stored message record. Every decode starts from a value
// with every field absent and runs with the usual limits (depth 100, 32 MiB of list elements); it returns the
// record or the first decode error, never a partly filled record.
#pragma once

#include <expected>

#include "message_schema/runtime.h"

namespace message_schema {

struct HistorySync;
struct HistorySyncConversation;
struct WebMessageInfo;

// The fields of a history-sync blob (the scanner hands its conversations out one by one and decodes the rest).
[[nodiscard]] std::expected<HistorySync, DecodeError> decode_history_sync(Input bytes);
[[nodiscard]] std::expected<HistorySyncConversation, DecodeError> decode_history_sync_conversation(Input bytes);
[[nodiscard]] std::expected<WebMessageInfo, DecodeError> decode_web_message_info(Input bytes);

}  // namespace message_schema
