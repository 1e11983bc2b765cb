#include "zadazi/history_sync/scanner.h"

#include <fmt/format.h>

#include "message_schema/history_sync.schema.h"
#include "message_schema/history_sync_entries.h"
#include "platform/log/log.h"
#include "zadazi/binary/stream.h"

namespace zadazi::history_sync {

namespace {

constexpr std::string_view kTarget = "zadazi::history_sync";

struct Varint {
  std::uint64_t value = 0;
  std::size_t length = 0;
};

// At most 10 bytes, the tenth 0 or 1; none when incomplete in `bytes` or overlong.
std::optional<Varint> read_varint(std::span<const std::uint8_t> bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < bytes.size() && i < 10; ++i) {
    const std::uint8_t b = bytes[i];
    if (i == 9 && b > 1) return std::nullopt;
    value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return Varint{value, i + 1};
  }
  return std::nullopt;
}

}  // namespace

std::string_view HistorySyncError::text() const noexcept {
  if (const auto* s = std::get_if<std::string>(&payload_)) return *s;
  return {};
}

std::string HistorySyncError::message() const {
  switch (kind_) {
    case Kind::DecompressionError:
      return fmt::format("Failed to decompress history sync data: {}", std::get<base::IoError>(payload_).message());
    case Kind::ProtobufDecodeError:
      return fmt::format("Failed to decode HistorySync protobuf: {}",
                         std::get<message_schema::DecodeError>(payload_).message());
    case Kind::MalformedProtobuf:
      return fmt::format("Malformed protobuf: {}", std::get<std::string>(payload_));
    case Kind::UnreadConversations:
      break;
  }
  return "remainder() called with unread conversations still in the stream";
}

HistorySyncError malformed_varint_error() { return HistorySyncError::malformed("truncated or overlong varint"); }

HistorySyncScanner::HistorySyncScanner(std::span<const std::uint8_t> blob)
    : reader_(std::make_unique<binary::InflateReader>(base::Bytes::with_owner({}, blob.data(), blob.size()),
                                                      kInitialBuffer, kGrowthStep, kInflateLimit)) {}
HistorySyncScanner::~HistorySyncScanner() = default;
HistorySyncScanner::HistorySyncScanner(HistorySyncScanner&&) noexcept = default;
HistorySyncScanner& HistorySyncScanner::operator=(HistorySyncScanner&&) noexcept = default;

std::size_t HistorySyncScanner::buffered() const noexcept { return reader_->unread().size(); }
bool HistorySyncScanner::input_ended() const noexcept { return reader_->finished(); }
std::uint64_t HistorySyncScanner::consumed_input() const noexcept { return reader_->total_in(); }
std::uint64_t HistorySyncScanner::inflated_bytes() const noexcept { return reader_->total_out(); }

std::expected<void, HistorySyncError> HistorySyncScanner::fill() {
  if (auto r = reader_->read(); !r) return std::unexpected(HistorySyncError::decompression(std::move(r.error())));
  return {};
}

std::expected<std::optional<HistoryField>, HistorySyncError> HistorySyncScanner::next_field() {
  reader_->consume(pending_);
  pending_ = 0;
  while (buffered() == 0) {
    if (input_ended()) {
      if (reader_->ended()) return std::nullopt;
      return std::unexpected(HistorySyncError::malformed("zlib stream truncated (missing terminator)"));
    }
    if (auto r = fill(); !r) return std::unexpected(std::move(r.error()));
  }
  auto fill_to = [&](std::size_t want) -> std::expected<void, HistorySyncError> {
    while (buffered() < want && !input_ended())
      if (auto r = fill(); !r) return r;
    return {};
  };
  if (auto r = fill_to(10); !r) return std::unexpected(std::move(r.error()));
  const auto key = read_varint(reader_->unread());
  if (!key) return std::unexpected(malformed_varint_error());
  const std::size_t k = key->length;
  const auto wire_type = static_cast<std::uint32_t>(key->value & 7);
  const auto field_number = static_cast<std::uint32_t>(key->value >> 3);
  std::size_t header = k;
  std::uint64_t total = 0;
  switch (wire_type) {
    case 0: {
      if (auto r = fill_to(k + 10); !r) return std::unexpected(std::move(r.error()));
      const auto value = read_varint(reader_->unread().subspan(k));
      if (!value) return std::unexpected(malformed_varint_error());
      total = k + value->length;
      break;
    }
    case 1:
    case 5: {
      const std::size_t width = wire_type == 1 ? 8 : 4;
      if (auto r = fill_to(k + width); !r) return std::unexpected(std::move(r.error()));
      if (buffered() < k + width)
        return std::unexpected(
            HistorySyncError::malformed(wire_type == 1 ? "fixed64 field truncated" : "fixed32 field truncated"));
      total = k + width;
      break;
    }
    case 2: {
      if (auto r = fill_to(k + 10); !r) return std::unexpected(std::move(r.error()));
      const auto length = read_varint(reader_->unread().subspan(k));
      if (!length) return std::unexpected(malformed_varint_error());
      header = k + length->length;
      if (length->value > UINT64_MAX - header)
        return std::unexpected(
            HistorySyncError::malformed(fmt::format("field span overflows: header={}, len={}", header, length->value)));
      total = header + length->value;
      // The reader refuses output past its limit before a span this large could be buffered.
      while (buffered() < total) {
        if (input_ended()) return std::unexpected(HistorySyncError::malformed("length-delimited field truncated"));
        if (auto r = fill(); !r) return std::unexpected(std::move(r.error()));
      }
      break;
    }
    default:
      return std::unexpected(HistorySyncError::malformed(fmt::format("unknown wire type {}", wire_type)));
  }
  pending_ = static_cast<std::size_t>(total);
  return HistoryField{reader_->unread().first(pending_), header, field_number, wire_type};
}

std::expected<std::optional<std::span<const std::uint8_t>>, HistorySyncError>
HistorySyncScanner::next_conversation_bytes() {
  for (;;) {
    auto field = next_field();
    if (!field) return std::unexpected(std::move(field.error()));
    if (!*field) return std::nullopt;
    if ((*field)->field_number == 2 && (*field)->wire_type == 2) return (*field)->payload();
    remainder_.insert(remainder_.end(), (*field)->raw.begin(), (*field)->raw.end());
  }
}

std::expected<bool, HistorySyncError> HistorySyncScanner::next_conversation_into(
    message_schema::HistorySyncConversation& out) {
  for (;;) {
    auto bytes = next_conversation_bytes();
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (!*bytes) return false;
    auto decoded = message_schema::decode_history_sync_conversation(**bytes);
    if (decoded) {
      out = std::move(*decoded);
      return true;
    }
    platform::log::debug(kTarget, "Skipping undecodable history-sync conversation: {}", decoded.error().message());
  }
}

std::expected<std::optional<message_schema::HistorySyncConversation>, HistorySyncError>
HistorySyncScanner::next_conversation() {
  message_schema::HistorySyncConversation conversation;
  auto r = next_conversation_into(conversation);
  if (!r) return std::unexpected(std::move(r.error()));
  if (!*r) return std::nullopt;
  return conversation;
}

std::expected<message_schema::HistorySync, HistorySyncError> HistorySyncScanner::remainder() && {
  // Whatever the outcome, the inflater and the buffers go when this scanner's state does.
  HistorySyncScanner self = std::move(*this);
  for (;;) {
    auto field = self.next_field();
    if (!field) return std::unexpected(std::move(field.error()));
    if (!*field) break;
    if ((*field)->field_number == 2 && (*field)->wire_type == 2)
      return std::unexpected(HistorySyncError::unread_conversations());
    self.remainder_.insert(self.remainder_.end(), (*field)->raw.begin(), (*field)->raw.end());
  }
  self.reader_->release_inflater();
  auto decoded = message_schema::decode_history_sync(self.remainder_);
  if (!decoded) return std::unexpected(HistorySyncError::decode(decoded.error()));
  return std::move(*decoded);
}

}  // namespace zadazi::history_sync
