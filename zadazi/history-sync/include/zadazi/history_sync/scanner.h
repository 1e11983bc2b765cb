// The streaming reader of a history-sync blob: one HistorySync protobuf message compressed as a zlib
// stream, never inflated or decoded whole. HistorySyncScanner inflates on demand into a bounded buffer
// (64 MiB of output at most) and walks the top-level fields one at a time, so memory stays near the size
// of the largest single field. Conversations (field 2) are decoded one at a time; everything else can be
// read back at the end as a HistorySync without conversations. Every failure is a returned error, and
// every error is final.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "message_schema/wire.h"
#include "zadazi/base/io_error.h"

namespace message_schema {
struct HistorySync;
struct HistorySyncConversation;
}  // namespace message_schema

namespace zadazi::binary {
class InflateReader;
}

namespace zadazi::history_sync {

inline constexpr std::size_t kInitialBuffer = 65536;
inline constexpr std::size_t kGrowthStep = 65536;
inline constexpr std::size_t kInflateLimit = 67108864;

class HistorySyncError {
 public:
  enum class Kind : std::uint8_t { DecompressionError, ProtobufDecodeError, MalformedProtobuf, UnreadConversations };

  static HistorySyncError decompression(base::IoError e) {
    return HistorySyncError(Kind::DecompressionError, std::move(e));
  }
  static HistorySyncError decode(message_schema::DecodeError e) {
    return HistorySyncError(Kind::ProtobufDecodeError, e);
  }
  static HistorySyncError malformed(std::string text) {
    return HistorySyncError(Kind::MalformedProtobuf, std::move(text));
  }
  static HistorySyncError unread_conversations() {
    return HistorySyncError(Kind::UnreadConversations, std::monostate{});
  }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // The MalformedProtobuf text; empty for the other kinds.
  [[nodiscard]] std::string_view text() const noexcept;
  // "Failed to decompress history sync data: {}", "Malformed protobuf: {}", ...
  [[nodiscard]] std::string message() const;

 private:
  template <class P>
  HistorySyncError(Kind kind, P payload) : kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  std::variant<std::monostate, base::IoError, message_schema::DecodeError, std::string> payload_;
};

// MalformedProtobuf "truncated or overlong varint".
[[nodiscard]] HistorySyncError malformed_varint_error();

// One top-level field, a view into the scanner's buffer valid until the next call on the scanner.
struct HistoryField {
  std::span<const std::uint8_t> raw;  // key, length prefix (wire type 2) and payload
  std::size_t header_len = 0;
  std::uint32_t field_number = 0;
  std::uint32_t wire_type = 0;
  [[nodiscard]] std::span<const std::uint8_t> payload() const noexcept { return raw.subspan(header_len); }
};

class HistorySyncScanner {
 public:
  // `blob` must outlive the scanner. Takes an inflater from this thread's pool.
  explicit HistorySyncScanner(std::span<const std::uint8_t> blob);
  ~HistorySyncScanner();
  HistorySyncScanner(HistorySyncScanner&&) noexcept;
  HistorySyncScanner& operator=(HistorySyncScanner&&) noexcept;

  // The next top-level field; none at the clean end of the blob (and at every later call).
  [[nodiscard]] std::expected<std::optional<HistoryField>, HistorySyncError> next_field();
  // The payload of the next conversation; every other field met on the way is kept for remainder().
  [[nodiscard]] std::expected<std::optional<std::span<const std::uint8_t>>, HistorySyncError> next_conversation_bytes();
  // Decodes the next decodable conversation into `out`; false at the end. Undecodable ones are skipped.
  [[nodiscard]] std::expected<bool, HistorySyncError> next_conversation_into(
      message_schema::HistorySyncConversation& out);
  [[nodiscard]] std::expected<std::optional<message_schema::HistorySyncConversation>, HistorySyncError>
  next_conversation();
  // Reads the rest and returns everything that is not a conversation. Gives the inflater back.
  [[nodiscard]] std::expected<message_schema::HistorySync, HistorySyncError> remainder() &&;
  // How far the inflater has got: compressed bytes read, bytes inflated.
  [[nodiscard]] std::uint64_t consumed_input() const noexcept;
  [[nodiscard]] std::uint64_t inflated_bytes() const noexcept;

 private:
  [[nodiscard]] std::expected<void, HistorySyncError> fill();
  [[nodiscard]] std::size_t buffered() const noexcept;
  [[nodiscard]] bool input_ended() const noexcept;

  std::unique_ptr<binary::InflateReader> reader_;
  std::size_t pending_ = 0;
  std::vector<std::uint8_t> remainder_;
};

}  // namespace zadazi::history_sync
