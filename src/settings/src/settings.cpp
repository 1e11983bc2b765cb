#include "velmora/settings/settings.h"

#include <fmt/core.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <nlohmann/json.hpp>

#include "platform/log/log.h"
#include "tandrel/file/atomic_write.h"
#include "tandrel/file/writer.h"
#include "velmora/util/util.h"
#include "zadazi/base/try.h"
#include "zadazi/crypto/digest.h"
#include "zadazi/crypto/secret.h"

namespace velmora::settings {
namespace fs = std::filesystem;
namespace {

// A settings file is a few kilobytes; anything this large is not one.
constexpr std::size_t kMaxFileSize = 16 << 20;

constexpr std::array<std::string_view, 52> kKeys = {"version",
                                                    "theme",
                                                    "messages_theme",
                                                    "font",
                                                    "custom_titlebar",
                                                    "interface_language",
                                                    "custom_theme",
                                                    "custom_theme_cache",
                                                    "system_theme_cache",
                                                    "zoom",
                                                    "sidebar_width",
                                                    "search_pane_width",
                                                    "info_pane_width",
                                                    "enter_sends",
                                                    "send_read_receipts",
                                                    "send_typing",
                                                    "auto_download",
                                                    "show_wallpaper",
                                                    "wallpaper_color",
                                                    "dark_wallpaper_color",
                                                    "wallpaper_image",
                                                    "last_chat",
                                                    "show_shortcut_hints",
                                                    "recent_emoji",
                                                    "reaction_emoji",
                                                    "giphy_key",
                                                    "keep_running_in_background",
                                                    "notifications",
                                                    "notification_content",
                                                    "message_sound",
                                                    "mention_sound",
                                                    "group_sounds",
                                                    "download_folder",
                                                    "keep_chats_archived",
                                                    "proxy",
                                                    "check_for_updates",
                                                    "download_updates_automatically",
                                                    "voice_speed",
                                                    "pause_other_media",
                                                    "pause_media_while_recording",
                                                    "pause_media_while_playing",
                                                    "save_contacts_to_phone",
                                                    "chat_lock_code",
                                                    "chat_lock_code_hash",
                                                    "chat_lock_hint_dismissed",
                                                    "app_lock_hash",
                                                    "app_lock_after",
                                                    "window_width",
                                                    "window_height",
                                                    "window_x",
                                                    "window_y",
                                                    "window_maximized"};
constexpr std::array<json::Alias, 1> kAliases = {json::Alias{"auto_download_images", 16}};

template <typename E>
auto enum_text() {
  return [](const json::Value& v, std::string_view key) { return read_enum<E>(v, key, json::EnumForm::Text); };
}

json::Read<std::vector<std::pair<std::string, std::uint32_t>>> pairs_of(const json::Value& v, std::string_view key) {
  if (!v.is_array()) return std::unexpected(json::invalid_type(v, "a sequence", key));
  std::vector<std::pair<std::string, std::uint32_t>> out;
  for (const auto& e : v) {
    if (!e.is_array()) return std::unexpected(json::invalid_type(e, "a tuple of size 2", key));
    if (e.size() != 2) {
      return std::unexpected(
          json::ReadError(json::ReadErrc::InvalidLength,
                          fmt::format("invalid length {}, expected a tuple of size 2 at `{}`", e.size(), key)));
    }
    TRY_ASSIGN(text, json::string_of(e[0], key));
    TRY_ASSIGN(count, json::u32_of(e[1], key));
    out.emplace_back(std::move(text), count);
  }
  return out;
}

// The theme service's tolerant reading: a cached theme that is not a record is dropped with a warning.
std::optional<CustomTheme> tolerant_theme(const json::Value* v) {
  if (v == nullptr || v->is_null()) return std::nullopt;
  auto theme = read_custom_theme(*v);
  if (!theme) {
    platform::log::warn(kSettingsTarget, "ignoring an unreadable cached theme: {}", theme.error().message());
    return std::nullopt;
  }
  return std::move(*theme);
}

json::Read<Settings> read_record(const json::Value& value) {
  TRY_ASSIGN(f, json::Fields::open(value, "struct Settings", kKeys, kAliases));
  Settings s;
  s.version = 0;
  TRY(json::take(f, 0, kKeys, s.version, json::u32_of));
  TRY(json::take(f, 1, kKeys, s.theme, enum_text<Appearance>()));
  TRY(json::take(f, 2, kKeys, s.messages_theme, json::bool_of));
  TRY(json::take(f, 3, kKeys, s.font, enum_text<FontChoice>()));
  TRY(json::take(f, 4, kKeys, s.custom_titlebar, json::bool_of));
  TRY(json::take(f, 5, kKeys, s.interface_language, json::nullable(enum_text<Language>())));
  TRY(json::take(f, 6, kKeys, s.custom_theme, json::nullable(json::string_of)));
  s.custom_theme_cache = tolerant_theme(f.get(7));
  s.system_theme_cache = tolerant_theme(f.get(8));
  TRY(json::take(f, 9, kKeys, s.zoom, json::float_of));
  TRY(json::take(f, 10, kKeys, s.sidebar_width, json::float_of));
  TRY(json::take(f, 11, kKeys, s.search_pane_width, json::float_of));
  TRY(json::take(f, 12, kKeys, s.info_pane_width, json::float_of));
  TRY(json::take(f, 13, kKeys, s.enter_sends, json::bool_of));
  TRY(json::take(f, 14, kKeys, s.send_read_receipts, json::bool_of));
  TRY(json::take(f, 15, kKeys, s.send_typing, json::bool_of));
  TRY(json::take(f, 16, kKeys, s.auto_download, json::bool_of));
  TRY(json::take(f, 17, kKeys, s.show_wallpaper, json::bool_of));
  TRY(json::take(f, 18, kKeys, s.wallpaper_color, enum_text<ChatTheme>()));
  TRY(json::take(f, 19, kKeys, s.dark_wallpaper_color, enum_text<ChatTheme>()));
  TRY(json::take(f, 20, kKeys, s.wallpaper_image, json::nullable(json::path_of)));
  TRY(json::take(f, 21, kKeys, s.last_chat, json::nullable(json::string_of)));
  TRY(json::take(f, 22, kKeys, s.show_shortcut_hints, json::bool_of));
  TRY(json::take(f, 23, kKeys, s.recent_emoji, json::strings_of));
  TRY(json::take(f, 24, kKeys, s.reaction_emoji, pairs_of));
  TRY(json::take(f, 25, kKeys, s.giphy_key, json::string_of));
  TRY(json::take(f, 26, kKeys, s.keep_running_in_background, json::bool_of));
  TRY(json::take(f, 27, kKeys, s.notifications, json::bool_of));
  TRY(json::take(f, 28, kKeys, s.notification_content, json::bool_of));
  TRY(json::take(f, 29, kKeys, s.message_sound, read_notification_sound));
  TRY(json::take(f, 30, kKeys, s.mention_sound, read_notification_sound));
  TRY(json::take(f, 31, kKeys, s.group_sounds, json::bool_of));
  TRY(json::take(f, 32, kKeys, s.download_folder, json::nullable(json::path_of)));
  TRY(json::take(f, 33, kKeys, s.keep_chats_archived, json::bool_of));
  TRY(json::take(f, 34, kKeys, s.proxy, json::string_of));
  TRY(json::take(f, 35, kKeys, s.check_for_updates, json::bool_of));
  TRY(json::take(f, 36, kKeys, s.download_updates_automatically, json::bool_of));
  TRY(json::take(f, 37, kKeys, s.voice_speed, json::float_of));
  TRY(json::take(f, 38, kKeys, s.pause_other_media, json::bool_of));
  TRY(json::take(f, 39, kKeys, s.pause_media_while_recording, json::nullable(json::bool_of)));
  TRY(json::take(f, 40, kKeys, s.pause_media_while_playing, json::nullable(json::bool_of)));
  TRY(json::take(f, 41, kKeys, s.save_contacts_to_phone, json::bool_of));
  TRY(json::take(f, 42, kKeys, s.chat_lock_code, json::nullable(json::string_of)));
  TRY(json::take(f, 43, kKeys, s.chat_lock_code_hash, json::nullable(json::string_of)));
  TRY(json::take(f, 44, kKeys, s.chat_lock_hint_dismissed, json::bool_of));
  TRY(json::take(f, 45, kKeys, s.app_lock_hash, json::nullable(json::string_of)));
  TRY(json::take(f, 46, kKeys, s.app_lock_after, enum_text<AppLockDelay>()));
  TRY(json::take(f, 47, kKeys, s.window_width, json::nullable(json::float_of)));
  TRY(json::take(f, 48, kKeys, s.window_height, json::nullable(json::float_of)));
  TRY(json::take(f, 49, kKeys, s.window_x, json::nullable(json::float_of)));
  TRY(json::take(f, 50, kKeys, s.window_y, json::nullable(json::float_of)));
  TRY(json::take(f, 51, kKeys, s.window_maximized, json::bool_of));
  return s;
}

// The lock secrets of a file that is not readable as settings, each taken on its own where it still reads.
struct Salvage {
  bool found_all = true;
};
Salvage salvage_locks(std::string_view text, Settings& into) {
  json::Value value;
  if (auto strict = json::parse_strict(text)) {
    value = std::move(*strict);
  } else {
    // A repeated key or a deep value elsewhere must not cost the lock: read leniently, last key winning.
    value = json::Value::parse(text, nullptr, false);
  }
  const bool mentions_lock =
      text.find("app_lock_hash") != std::string_view::npos || text.find("chat_lock_code") != std::string_view::npos;
  if (!value.is_object()) return {!mentions_lock};
  Salvage out;
  auto one = [&](std::string_view key, auto& member, auto read) {
    auto it = value.find(std::string(key));
    if (it == value.end()) return;
    auto r = read(*it, key);
    if (r) {
      member = std::move(*r);
    } else {
      out.found_all = false;
    }
  };
  one("app_lock_hash", into.app_lock_hash, json::nullable(json::string_of));
  one("app_lock_after", into.app_lock_after, enum_text<AppLockDelay>());
  one("chat_lock_code_hash", into.chat_lock_code_hash, json::nullable(json::string_of));
  one("chat_lock_code", into.chat_lock_code, json::nullable(json::string_of));
  return out;
}

// "settings.json.damaged-20261217T130501", with a counter when that name is taken.
std::optional<fs::path> keep_aside(const fs::path& path) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &tm);
  for (int n = 0; n < 100; ++n) {
    fs::path aside = path;
    aside += n == 0 ? fmt::format(".damaged-{}", stamp) : fmt::format(".damaged-{}-{}", stamp, n);
    // link + unlink never replaces an existing file of that name.
    if (::link(path.c_str(), aside.c_str()) == 0) {
      ::unlink(path.c_str());
      return aside;
    }
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

json::Write<json::Value> optional_text(const std::optional<std::string>& text) {
  if (!text) return json::Value(nullptr);
  return json::text_value(*text);
}

json::Write<json::Value> optional_path(const std::optional<fs::path>& path) {
  if (!path) return json::Value(nullptr);
  return json::path_value(*path);
}

json::Value optional_float(const std::optional<float>& f) {
  return f ? json::Value(static_cast<double>(*f)) : json::Value(nullptr);
}

json::Write<json::Value> optional_theme(const std::optional<CustomTheme>& theme) {
  if (!theme) return json::Value(nullptr);
  return custom_theme_value(*theme);
}

}  // namespace

json::Write<std::string> Settings::write_json() const {
  // nlohmann::json keeps object members ordered by key, byte-wise, at every level.
  nlohmann::json o = nlohmann::json::object();
  auto put = [&](std::string_view key, json::Write<json::Value> v) -> json::Write<void> {
    if (!v) return std::unexpected(v.error());
    o[std::string(key)] = nlohmann::json::parse(v->dump());
    return {};
  };
  auto texts = [](const std::vector<std::string>& list) -> json::Write<json::Value> {
    json::Value a = json::Value::array();
    for (const auto& t : list) {
      auto v = json::text_value(t);
      if (!v) return std::unexpected(v.error());
      a.push_back(std::move(*v));
    }
    return a;
  };
  auto pairs = [](const std::vector<std::pair<std::string, std::uint32_t>>& list) -> json::Write<json::Value> {
    json::Value a = json::Value::array();
    for (const auto& [t, n] : list) {
      auto v = json::text_value(t);
      if (!v) return std::unexpected(v.error());
      a.push_back(json::Value::array({std::move(*v), n}));
    }
    return a;
  };
  const bool messages = theme == Appearance::Messages;
  o["version"] = version;
  o["theme"] = std::string(name_of(messages ? Appearance::System : theme));
  if (messages) o["messages_theme"] = true;
  o["font"] = std::string(name_of(font));
  o["custom_titlebar"] = custom_titlebar;
  o["interface_language"] =
      interface_language ? nlohmann::json(std::string(name_of(*interface_language))) : nlohmann::json(nullptr);
  TRY(put("custom_theme", optional_text(custom_theme)));
  TRY(put("custom_theme_cache", optional_theme(custom_theme_cache)));
  TRY(put("system_theme_cache", optional_theme(system_theme_cache)));
  o["zoom"] = static_cast<double>(zoom);
  o["sidebar_width"] = static_cast<double>(sidebar_width);
  o["search_pane_width"] = static_cast<double>(search_pane_width);
  o["info_pane_width"] = static_cast<double>(info_pane_width);
  o["enter_sends"] = enter_sends;
  o["send_read_receipts"] = send_read_receipts;
  o["send_typing"] = send_typing;
  o["auto_download"] = auto_download;
  o["show_wallpaper"] = show_wallpaper;
  o["wallpaper_color"] = std::string(name_of(wallpaper_color));
  o["dark_wallpaper_color"] = std::string(name_of(dark_wallpaper_color));
  TRY(put("wallpaper_image", optional_path(wallpaper_image)));
  TRY(put("last_chat", optional_text(last_chat)));
  o["show_shortcut_hints"] = show_shortcut_hints;
  TRY(put("recent_emoji", texts(recent_emoji)));
  TRY(put("reaction_emoji", pairs(reaction_emoji)));
  TRY(put("giphy_key", json::text_value(giphy_key)));
  o["keep_running_in_background"] = keep_running_in_background;
  o["notifications"] = notifications;
  o["notification_content"] = notification_content;
  TRY(put("message_sound", notification_sound_value(message_sound)));
  TRY(put("mention_sound", notification_sound_value(mention_sound)));
  o["group_sounds"] = group_sounds;
  TRY(put("download_folder", optional_path(download_folder)));
  o["keep_chats_archived"] = keep_chats_archived;
  TRY(put("proxy", json::text_value(proxy)));
  o["check_for_updates"] = check_for_updates;
  o["download_updates_automatically"] = download_updates_automatically;
  o["voice_speed"] = static_cast<double>(voice_speed);
  o["pause_other_media"] = pause_other_media;
  o["save_contacts_to_phone"] = save_contacts_to_phone;
  TRY(put("chat_lock_code_hash", optional_text(chat_lock_code_hash)));
  o["chat_lock_hint_dismissed"] = chat_lock_hint_dismissed;
  TRY(put("app_lock_hash", optional_text(app_lock_hash)));
  o["app_lock_after"] = std::string(name_of(app_lock_after));
  o["window_width"] = optional_float(window_width);
  o["window_height"] = optional_float(window_height);
  o["window_x"] = optional_float(window_x);
  o["window_y"] = optional_float(window_y);
  o["window_maximized"] = window_maximized;
  return o.dump(2);
}

json::Read<Settings> read_settings(std::string_view text) {
  TRY_ASSIGN(value, json::parse_strict(text));
  return read_record(value);
}

bool migrate(Settings& s) {
  if (s.messages_theme && s.theme == Appearance::System) s.theme = Appearance::Messages;
  s.messages_theme = false;
  if (s.version == 0) {
    if (s.wallpaper_color == ChatTheme{1}) s.wallpaper_color = ChatTheme{0};             // beige
    if (s.dark_wallpaper_color == ChatTheme{29}) s.dark_wallpaper_color = ChatTheme{0};  // black
    s.version = 1;
  }
  if (s.pause_media_while_recording || s.pause_media_while_playing) {
    s.pause_other_media = s.pause_media_while_recording.value_or(true) && s.pause_media_while_playing.value_or(true);
    s.pause_media_while_recording.reset();
    s.pause_media_while_playing.reset();
  }
  if (s.chat_lock_code) {
    const std::string legacy = std::move(*s.chat_lock_code);
    s.chat_lock_code.reset();
    hash_chat_lock_code(s, legacy);
    return true;
  }
  return false;
}

Loaded load(const fs::path& path) {
  Loaded out;
  auto text = util::read_text_file(path, kMaxFileSize);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return out;
    platform::log::warn(kSettingsTarget, "could not read settings: {}", text.error().message());
    out.may_replace_file = false;
    out.notice = LoadNotice{
        fmt::format("Velmora could not read its settings file {} ({}), so it started with the default settings and "
                    "will not overwrite that file. Your app lock and chat lock may be off until the file can be "
                    "read again.",
                    path.string(), text.error().message()),
        std::nullopt, true};
    return out;
  }
  auto record = read_settings(*text);
  if (!record) {
    platform::log::warn(kSettingsTarget, "settings file is unreadable, using defaults");
    const Salvage salvage = salvage_locks(*text, out.settings);
    migrate(out.settings);
    const auto aside = keep_aside(path);
    out.may_replace_file = aside.has_value();
    const std::string kept =
        aside ? fmt::format("The damaged file was kept as {}.", aside->string())
              : fmt::format("The damaged file {} could not be renamed and will not be overwritten.", path.string());
    const std::string locks = salvage.found_all ? " Your app lock and chat lock settings were kept."
                                                : " Your app lock or chat lock could not be recovered from it.";
    out.notice = LoadNotice{
        fmt::format("Velmora could not read its settings ({}), so it started with the default settings. {}{}",
                    record.error().message(), kept, locks),
        aside, !salvage.found_all};
    return out;
  }
  out.settings = std::move(*record);
  if (migrate(out.settings)) {
    auto saved = save_now(out.settings, path);
    if (!saved)
      platform::log::warn(kSettingsTarget, "could not replace the legacy locked-chat code: {}", saved.error());
  }
  return out;
}

std::expected<void, std::string> save_now(const Settings& settings, const fs::path& path) {
  auto text = settings.write_json();
  if (!text) return std::unexpected(std::string(json::message(text.error())));
  auto written = tandrel::file::write_atomic(path, {reinterpret_cast<const std::uint8_t*>(text->data()), text->size()});
  if (!written) return std::unexpected(written.error().message());
  return {};
}

json::Write<void> submit_save(const Settings& settings, tandrel::file::Writer& writer, const fs::path& path,
                              std::move_only_function<void()> on_failure) {
  TRY_ASSIGN(text, settings.write_json());
  writer.submit(path, std::vector<std::uint8_t>(text.begin(), text.end()), std::move(on_failure));
  return {};
}

void hash_chat_lock_code(Settings& settings, std::optional<std::string_view> code) {
  settings.chat_lock_code.reset();
  const std::string_view trimmed = code ? util::trim_white_space(*code) : std::string_view{};
  if (trimmed.empty()) {
    settings.chat_lock_code_hash.reset();
    return;
  }
  std::array<std::uint8_t, 16> salt{};
  util::fill_os_random(salt);
  std::array<std::uint8_t, 32> key{};
  auto derived = zadazi::crypto::pbkdf2_hmac_sha256(zadazi::crypto::as_bytes(trimmed), salt, kChatLockIterations, key);
  if (!derived) platform::log::panic("PBKDF2 refused a chat-lock code");
  settings.chat_lock_code_hash = util::hex_encode(salt) + "$" + util::hex_encode(key);
  zadazi::crypto::secure_wipe(key);
}

bool verify_chat_lock_code(const Settings& settings, std::string_view candidate) {
  if (!settings.chat_lock_code_hash) return false;
  const std::string_view stored = *settings.chat_lock_code_hash;
  const auto dollar = stored.find('$');
  if (dollar == std::string_view::npos) return false;
  const auto salt = util::hex_decode(stored.substr(0, dollar));
  const auto key = util::hex_decode(stored.substr(dollar + 1));
  if (!salt || !key || key->empty()) return false;
  std::vector<std::uint8_t> derived(key->size());
  if (!zadazi::crypto::pbkdf2_hmac_sha256(zadazi::crypto::as_bytes(util::trim_white_space(candidate)), *salt,
                                          kChatLockIterations, derived)) {
    return false;
  }
  const bool equal = zadazi::crypto::constant_time_equal(derived, *key);
  zadazi::crypto::secure_wipe(derived);
  return equal;
}

}  // namespace velmora::settings
