#include "zadazi/store/status_privacy.h"

#include "message_schema/app_state_entries.h"
#include "message_schema/sync_action.schema.h"

namespace zadazi::store {

std::string StatusPrivacyDecodeError::message() const {
  if (kind_ == Kind::Decode) return error_.message();
  return "status privacy action has no mode";
}

std::string StatusPrivacyDecodeError::debug_string() const {
  if (kind_ == Kind::Decode) return "Decode(" + error_.message() + ")";
  return "MissingMode";
}

base::ErrorRef StatusPrivacyDecodeError::source() const noexcept {
  if (kind_ == Kind::Decode) return base::ErrorRef::of(error_);
  return {};
}

std::expected<std::int32_t, StatusPrivacyDecodeError> decode_status_privacy(std::span<const std::uint8_t> blob) {
  auto action = message_schema::decode_status_privacy_action(blob);
  if (!action) return std::unexpected(StatusPrivacyDecodeError::decode(action.error()));
  if (!action->mode) return std::unexpected(StatusPrivacyDecodeError::missing_mode());
  return static_cast<std::int32_t>(*action->mode);
}

}  // namespace zadazi::store
