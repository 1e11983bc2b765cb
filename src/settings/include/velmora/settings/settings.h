// The application-wide settings: the record, its file "settings.json" (indented, members sorted by key),
// loading with the defaults and the one-time migrations of older files, and the chat-lock code kept as a
// salted PBKDF2 hash. Loading never fails, but it never loses a file either: a file that cannot be read
// as settings is kept aside under another name and the user is told, and the lock secrets found in it
// are carried over, so that a damaged file never silently turns a lock off.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmora/json/record.h"
#include "velmora/settings/enums.h"
#include "velmora/settings/theme_choices.h"

namespace tandrel::file {
class Writer;
}

namespace velmora::settings {

inline constexpr std::uint32_t kSettingsVersion = 1;

struct Settings {
  std::uint32_t version = kSettingsVersion;
  Appearance theme = Appearance::System;
  bool messages_theme = false;  // read only
  FontChoice font = FontChoice::System;
  bool custom_titlebar = false;
  std::optional<Language> interface_language;
  std::optional<std::string> custom_theme;
  std::optional<CustomTheme> custom_theme_cache;
  std::optional<CustomTheme> system_theme_cache;
  float zoom = 1.0f;
  float sidebar_width = 300.0f;
  float search_pane_width = 380.0f;
  float info_pane_width = 380.0f;
  bool enter_sends = true;
  bool send_read_receipts = true;
  bool send_typing = true;
  bool auto_download = true;
  bool show_wallpaper = true;
  ChatTheme wallpaper_color{};
  ChatTheme dark_wallpaper_color{};
  std::optional<std::filesystem::path> wallpaper_image;
  std::optional<std::string> last_chat;
  bool show_shortcut_hints = true;
  std::vector<std::string> recent_emoji;
  std::vector<std::pair<std::string, std::uint32_t>> reaction_emoji;
  std::string giphy_key;
  bool keep_running_in_background = true;
  bool notifications = true;
  bool notification_content = true;
  NotificationSound message_sound{NotificationSound::Kind::Receive, {}};
  NotificationSound mention_sound{NotificationSound::Kind::Alert, {}};
  bool group_sounds = true;
  std::optional<std::filesystem::path> download_folder;
  bool keep_chats_archived = true;
  std::string proxy;
  bool check_for_updates = true;
  bool download_updates_automatically = false;
  float voice_speed = 1.0f;
  bool pause_other_media = true;
  std::optional<bool> pause_media_while_recording;  // read only
  std::optional<bool> pause_media_while_playing;    // read only
  bool save_contacts_to_phone = true;
  std::optional<std::string> chat_lock_code;  // read only: the legacy plain code
  std::optional<std::string> chat_lock_code_hash;
  bool chat_lock_hint_dismissed = false;
  std::optional<std::string> app_lock_hash;
  AppLockDelay app_lock_after = AppLockDelay::FifteenMinutes;
  std::optional<float> window_width;
  std::optional<float> window_height;
  std::optional<float> window_x;
  std::optional<float> window_y;
  bool window_maximized = false;

  // The file's text: 48 members (49 with the "messages" appearance), or the first text or path that
  // cannot be stored.
  [[nodiscard]] json::Write<std::string> write_json() const;
  friend bool operator==(const Settings&, const Settings&) = default;
};

// Reads the record from the file's text, before migrations: the object or the positional array form.
// The absent version reads as 0.
[[nodiscard]] json::Read<Settings> read_settings(std::string_view text);
// The one-time migrations of older files, in order; true when a legacy chat-lock code was hashed.
bool migrate(Settings& settings);

// What loading tells the user when the file could not be used as it was.
struct LoadNotice {
  std::string text;                              // a full sentence for the window
  std::optional<std::filesystem::path> kept_as;  // where the damaged file now is
  // The damaged file may have held lock secrets that could not be carried over; the application must not
  // treat the locks as off.
  bool locks_uncertain = false;
};

struct Loaded {
  Settings settings;
  std::optional<LoadNotice> notice;
  // False when the file is still in place but could not be read: replacing it would lose it.
  bool may_replace_file = true;
};

[[nodiscard]] Loaded load(const std::filesystem::path& path);

// Writes the record now, atomically (the file is private to the user). Fails with the reason as a sentence.
[[nodiscard]] std::expected<void, std::string> save_now(const Settings& settings, const std::filesystem::path& path);
// Hands the text to the background writer; `on_failure` runs on its thread when the write fails. Fails at
// once when the record cannot be written as text.
[[nodiscard]] json::Write<void> submit_save(const Settings& settings, tandrel::file::Writer& writer,
                                            const std::filesystem::path& path,
                                            std::move_only_function<void()> on_failure = {});

inline constexpr std::uint32_t kChatLockIterations = 200000;
// Clears the legacy code; stores a new salted hash of the trimmed code, or clears the hash for no code.
void hash_chat_lock_code(Settings& settings, std::optional<std::string_view> code);
[[nodiscard]] bool verify_chat_lock_code(const Settings& settings, std::string_view candidate);

}  // namespace velmora::settings
