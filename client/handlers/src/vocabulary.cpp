#include "orvalis/handlers/vocabulary.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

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

std::string device_notification_line(std::string_view user, DeviceNotificationType type,
                                     std::span<const std::uint16_t> device_ids) {
  return fmt::format("Device notification: user={}, type={}, devices=[{}]", user, debug_string(type),
                     fmt::join(device_ids, ", "));
}

namespace {
constexpr std::array<std::string_view, kNotificationTypeCount> kNotificationTypeTexts = {
    "account_sync",
    "biz_thread_data",
    "biz_thread_data_bulk",
    "business",
    "companion_reg_refresh",
    "contacts",
    "crsc_continuation",
    "devices",
    "digital_commerce_subscription",
    "disappearing_mode",
    "encrypt",
    "fb:update",
    "hosted",
    "link_code_companion_reg",
    "mediaretry",
    "mex",
    "newsletter",
    "passkey_prologue_request",
    "pay",
    "picture",
    "privacy_token",
    "psa",
    "registration",
    "server",
    "server_sync",
    "status",
    "w:gp2",
    "w:growth",
    "waffle"};
}  // namespace

std::expected<NotificationType, base::DynError> parse_notification_type(std::string_view text) {
  // Sorted texts: a binary search.
  const auto it = std::lower_bound(kNotificationTypeTexts.begin(), kNotificationTypeTexts.end(), text);
  if (it == kNotificationTypeTexts.end() || *it != text)
    return std::unexpected(base::make_error("unknown NotificationType: {}", text));
  return static_cast<NotificationType>(it - kNotificationTypeTexts.begin());
}

std::string_view notification_type_text(NotificationType t) noexcept {
  return kNotificationTypeTexts[static_cast<std::size_t>(t)];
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
