#include "orvalis/handlers/vocabulary.h"

namespace orvalis::handlers {

namespace base = zadazi::base;

std::expected<DeviceNotificationType, base::DynError> parse_device_notification_type(std::string_view word) {
  if (word == "add") return DeviceNotificationType::Add;
  if (word == "remove") return DeviceNotificationType::Remove;
  if (word == "update") return DeviceNotificationType::Update;
  return std::unexpected(base::make_error("unknown DeviceNotificationType: {}", word));
}

std::string_view debug_string(DeviceNotificationType t) noexcept {
  switch (t) {
    case DeviceNotificationType::Add:
      return "Add";
    case DeviceNotificationType::Remove:
      return "Remove";
    case DeviceNotificationType::Update:
      break;
  }
  return "Update";
}

base::DynError notification_timestamp_out_of_range(std::uint64_t value) {
  return base::make_error("notification timestamp {} exceeds i64::MAX", value);
}

base::DynError unknown_device_operation(std::string_view tag) {
  return base::make_error("unknown device operation: {}", tag);
}

base::DynError invalid_privacy_token_timestamp(std::string_view text, zadazi::binary::IntErrorKind why) {
  return base::make_error("invalid timestamp '{}' in privacy_token notification: {}", text,
                          zadazi::binary::int_error_message(why));
}

}  // namespace orvalis::handlers
