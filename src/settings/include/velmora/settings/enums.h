// The closed value sets that settings files and stored message content keep by name. Each set has its
// exact names in value order; a name is matched byte for byte, and one outside the set is an error that
// lists the accepted names. None of the sets has a default of its own.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "velmora/json/record.h"

namespace velmora::settings {

// The log target of the settings files.
inline constexpr std::string_view kSettingsTarget = "velmora::settings";

enum class Language : std::uint8_t { En, PtBr, De, Es, It, Fr, Ru, ZhHans, ZhHant, Tr, Id, Nl };
enum class CallStatus : std::uint8_t {
  Answered,
  AnsweredElsewhere,
  Missed,
  Declined,
  DeclinedElsewhere,
  Busy,
  Failed,
  NoAnswer,
  ConnectionLost
};
enum class MediaKind : std::uint8_t { Photo, Video, Voice, Audio };
enum class NotificationLimit : std::uint8_t { Off, Direct, Group, Both };
enum class Appearance : std::uint8_t { Dark, Light, System, Messages };
enum class FontChoice : std::uint8_t { System, Inter };
enum class AppLockDelay : std::uint8_t { OneMinute, FifteenMinutes, OneHour };

// The fifty named wallpaper colours; 0 stands for the palette's own chat colour.
enum class ChatTheme : std::uint8_t {};
inline constexpr std::size_t kChatThemeCount = 50;

struct NotificationSound {
  enum class Kind : std::uint8_t { Receive, Alert, System, None, Custom };
  Kind kind = Kind::Receive;
  std::filesystem::path custom;  // for Custom
  friend bool operator==(const NotificationSound&, const NotificationSound&) = default;
};

[[nodiscard]] std::span<const std::string_view> language_names() noexcept;
[[nodiscard]] std::span<const std::string_view> call_status_names() noexcept;
[[nodiscard]] std::span<const std::string_view> media_kind_names() noexcept;
[[nodiscard]] std::span<const std::string_view> notification_limit_names() noexcept;
[[nodiscard]] std::span<const std::string_view> appearance_names() noexcept;
[[nodiscard]] std::span<const std::string_view> font_choice_names() noexcept;
[[nodiscard]] std::span<const std::string_view> app_lock_delay_names() noexcept;
[[nodiscard]] std::span<const std::string_view> chat_theme_names() noexcept;

// The stored name of a member of any of the sets above.
template <typename E>
[[nodiscard]] std::string_view name_of(E value) noexcept;

// Reads a member of a set from its JSON forms; the enclosing record's key names it in errors.
template <typename E>
[[nodiscard]] json::Read<E> read_enum(const json::Value& v, std::string_view key, json::EnumForm form);

// "receive" (also "chime"), "alert" (also "ripple"), "system", "none", or {"custom": path}.
[[nodiscard]] json::Read<NotificationSound> read_notification_sound(const json::Value& v, std::string_view key);
[[nodiscard]] json::Write<json::Value> notification_sound_value(const NotificationSound& sound);
// The chat column's form: one whole JSON text.
[[nodiscard]] json::Read<NotificationSound> parse_notification_sound(std::string_view text);

}  // namespace velmora::settings
