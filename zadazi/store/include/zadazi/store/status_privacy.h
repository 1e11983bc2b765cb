// The stored status-privacy setting of a device record: a status-privacy action that must name its mode.
// A value that does not decode, or decodes without a mode, is an error the loader logs before it treats the
// audience as unknown.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "message_schema/wire.h"
#include "zadazi/base/error.h"

namespace zadazi::store {

class StatusPrivacyDecodeError {
 public:
  enum class Kind : std::uint8_t { Decode, MissingMode };

  [[nodiscard]] static StatusPrivacyDecodeError decode(message_schema::DecodeError error) noexcept {
    return StatusPrivacyDecodeError(Kind::Decode, error);
  }
  [[nodiscard]] static StatusPrivacyDecodeError missing_mode() noexcept {
    return StatusPrivacyDecodeError(Kind::MissingMode, {});
  }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // Decode: the decode error's own message; MissingMode: "status privacy action has no mode".
  [[nodiscard]] std::string message() const;
  // Decode(<decode error>) or MissingMode.
  [[nodiscard]] std::string debug_string() const;
  // The decode error for Decode; none for MissingMode.
  [[nodiscard]] base::ErrorRef source() const noexcept;

 private:
  StatusPrivacyDecodeError(Kind kind, message_schema::DecodeError error) noexcept : kind_(kind), error_(error) {}
  Kind kind_;
  message_schema::DecodeError error_;
};

// The mode of a stored status-privacy action (kept as read: the mode vocabulary is open).
[[nodiscard]] std::expected<std::int32_t, StatusPrivacyDecodeError> decode_status_privacy(
    std::span<const std::uint8_t> blob);

}  // namespace zadazi::store
