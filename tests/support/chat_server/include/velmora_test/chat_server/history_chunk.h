// History-sync chunks as the account's phone writes them: conversations with their stored messages,
// zlib-compressed, and the control message that announces a chunk carried inline.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velmora_test/chat_server/crypto.h"

namespace velmora_test::chat_server {

struct HistoryMessage {
  std::string id;
  bool from_me = false;
  std::int64_t t = 0;
  std::string text;                      // a plain conversation text
  std::optional<std::uint32_t> status;   // the stored delivery status
  std::optional<std::string> participant;  // the sender in a group
};

struct HistoryConversation {
  std::string chat;
  std::vector<HistoryMessage> messages;
  std::optional<std::string> name;
  std::optional<std::uint32_t> unread;
  std::optional<bool> archived;
  std::optional<std::uint32_t> pinned_at;  // seconds
};

// The HistorySync record of a sync type with the conversations and (address, push name) pairs, deflated.
[[nodiscard]] Bytes history_chunk(std::uint32_t sync_type, const std::vector<HistoryConversation>& conversations,
                                  const std::vector<std::pair<std::string, std::string>>& push_names = {});
// A chunk whose conversations read but whose (address, push name) record is no protobuf record.
[[nodiscard]] Bytes history_chunk_with_broken_names(const std::vector<HistoryConversation>& conversations);
// A `Message` whose control message (type 5) carries the notification of an inline chunk.
[[nodiscard]] Bytes inline_history_notice(std::uint32_t sync_type, const Bytes& chunk,
                                          std::optional<std::uint32_t> progress,
                                          std::optional<std::uint32_t> chunk_order = std::nullopt);

}  // namespace velmora_test::chat_server
