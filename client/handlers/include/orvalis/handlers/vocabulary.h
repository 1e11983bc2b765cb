// What the stanza handlers name in logs and texts: the fixed tags of the top-level handlers, the device
// notification's operation, and the failure texts of the notification readers.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "zadazi/base/dyn_error.h"
#include "zadazi/binary/jid.h"

namespace orvalis::handlers {

// The tags of the twelve top-level handlers, in the order the client registers them.
inline constexpr std::array<std::string_view, 12> kStanzaHandlerTags = {
    "message", "receipt",      "iq",  "success",   "failure", "stream:error",
    "ib",      "notification", "ack", "chatstate", "call",    "presence"};

enum class DeviceNotificationType : std::uint8_t { Add, Remove, Update };
// "add", "remove", "update"; any other word fails with "unknown DeviceNotificationType: {}".
[[nodiscard]] std::expected<DeviceNotificationType, zadazi::base::DynError> parse_device_notification_type(
    std::string_view word);
[[nodiscard]] std::string_view debug_string(DeviceNotificationType t) noexcept;
inline constexpr std::string_view kDeviceNotificationLog = "orvalis::handlers::notification::device";
// "Device notification: user={}, type={}, devices=[{}, ...]": the user as the caller writes it (redacted in
// logs), the type's name and the notified device ids.
[[nodiscard]] std::string device_notification_line(std::string_view user, DeviceNotificationType type,
                                                   std::span<const std::uint16_t> device_ids);

// The "type" of a notification stanza, exact text; the values are the texts in alphabetical order.
enum class NotificationType : std::uint8_t {
  AccountSync, BizThreadData, BizThreadDataBulk, Business, CompanionRegRefresh, Contacts, CrscContinuation,
  Devices, DigitalCommerceSubscription, DisappearingMode, Encrypt, FbUpdate, Hosted, LinkCodeCompanionReg,
  Mediaretry, Mex, Newsletter, PasskeyPrologueRequest, Pay, Picture, PrivacyToken, Psa, Registration, Server,
  ServerSync, Status, WGp2, WGrowth, Waffle,
};
inline constexpr std::size_t kNotificationTypeCount = 29;
// Any other text (also another case) fails with "unknown NotificationType: {}".
[[nodiscard]] std::expected<NotificationType, zadazi::base::DynError> parse_notification_type(std::string_view text);
[[nodiscard]] std::string_view notification_type_text(NotificationType t) noexcept;

// "notification timestamp {} exceeds i64::MAX"
[[nodiscard]] zadazi::base::DynError notification_timestamp_out_of_range(std::uint64_t value);
// "unknown device operation: {}" (the operation element's tag)
[[nodiscard]] zadazi::base::DynError unknown_device_operation(std::string_view tag);
// "invalid timestamp '{}' in privacy_token notification: {}"
[[nodiscard]] zadazi::base::DynError invalid_privacy_token_timestamp(std::string_view text,
                                                                     zadazi::binary::IntErrorKind why);

}  // namespace orvalis::handlers
