// What the receive path does to a decrypted plaintext before, or instead of, a full decode: raw protobuf
// path walks, the inline history-sync payload cut out as a zero-copy slice of the plaintext (only the
// small rest of the message is re-encoded and decoded), the device-sent wrapper unwrapped, and the
// display name of a companion. Paths are protobuf field numbers from the top Message, each step a
// length-delimited field; a path that does not exist is not an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "message_schema/runtime.h"
#include "zadazi/base/bytes.h"
#include "zadazi/base/dyn_error.h"

namespace message_schema {
struct Message;
struct HistorySyncNotification;
}  // namespace message_schema

namespace zadazi::messages {

using FieldPath = std::span<const std::uint32_t>;
using Slice = std::span<const std::uint8_t>;

// The content of a field: offsets into the plaintext.
struct FieldRange {
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const FieldRange&, const FieldRange&) = default;
};

struct StrippedField {
  std::optional<FieldRange> removed;
  std::optional<std::vector<std::uint8_t>> rewritten;  // none when nothing was removed
};

[[nodiscard]] std::expected<bool, message_schema::DecodeError> find_path(Slice plaintext, FieldPath path);
[[nodiscard]] std::expected<std::vector<Slice>, message_schema::DecodeError> collect_path(Slice plaintext,
                                                                                          FieldPath path);
// Removes the first occurrence of the field at the end of the path, rewriting the enclosing lengths.
[[nodiscard]] std::expected<StrippedField, message_schema::DecodeError> strip_path(Slice plaintext, FieldPath path);

// The history-sync notifications of a plaintext (31 → 2 → 12 → 6 when the message is device-sent, else 12 → 6).
[[nodiscard]] std::expected<std::vector<Slice>, message_schema::DecodeError> extract_history_notifications(
    Slice plaintext);

// The notification of a decoded message: in field 31's inner message when there is one.
[[nodiscard]] const message_schema::HistorySyncNotification* history_notification(
    const message_schema::Message& message);

struct InlineHistoryNotification {
  InlineHistoryNotification();
  InlineHistoryNotification(InlineHistoryNotification&&) noexcept;
  InlineHistoryNotification& operator=(InlineHistoryNotification&&) noexcept;
  ~InlineHistoryNotification();

  message_schema::Box<message_schema::Message> message;  // decoded without the inline payload; always set
  std::optional<base::Bytes> inline_payload;             // shares the plaintext's storage
  [[nodiscard]] const message_schema::HistorySyncNotification* notification() const;
};
[[nodiscard]] std::expected<InlineHistoryNotification, base::DynError> decode_inline_history_notification(
    const base::Bytes& plaintext);

// The inner message of field 31 with the two message contexts merged; the message unchanged without one.
[[nodiscard]] message_schema::Message unwrap_device_sent(message_schema::Message message);

// The name a companion is shown with: "<browser> (<custom name>)", "Android (<custom name>)", or the
// platform name when there is no custom name. An unset browser code comes from the platform type.
[[nodiscard]] std::string companion_display_name(std::optional<std::uint32_t> browser_code, std::int32_t platform_code,
                                                 std::optional<std::string_view> custom_name);

}  // namespace zadazi::messages
