#include "velmora/settings/enums.h"

#include <string>
#include <type_traits>

namespace velmora::settings {
namespace {

constexpr std::array<std::string_view, 12> kLanguages = {"en", "pt-BR",   "de",      "es", "it", "fr",
                                                         "ru", "zh-Hans", "zh-Hant", "tr", "id", "nl"};
constexpr std::array<std::string_view, 9> kCallStatuses = {"answered", "answered_elsewhere", "missed",
                                                           "declined", "declined_elsewhere", "busy",
                                                           "failed",   "no_answer",          "connection_lost"};
constexpr std::array<std::string_view, 4> kMediaKinds = {"photo", "video", "voice", "audio"};
constexpr std::array<std::string_view, 4> kLimits = {"off", "direct", "group", "both"};
constexpr std::array<std::string_view, 4> kAppearances = {"dark", "light", "system", "messages"};
constexpr std::array<std::string_view, 2> kFonts = {"system", "inter"};
constexpr std::array<std::string_view, 3> kLockDelays = {"one_minute", "fifteen_minutes", "one_hour"};
constexpr std::array<std::string_view, kChatThemeCount> kChatThemes = {"theme",
                                                                       "beige",
                                                                       "cruise",
                                                                       "scandal",
                                                                       "monte_carlo",
                                                                       "hawkes_blue",
                                                                       "downy",
                                                                       "seagull",
                                                                       "quartz",
                                                                       "very_light_grey",
                                                                       "orinoco",
                                                                       "tusk",
                                                                       "cape_honey",
                                                                       "caramel",
                                                                       "rose_bud",
                                                                       "bittersweet",
                                                                       "radical_red",
                                                                       "mandarin_orange",
                                                                       "flamingo",
                                                                       "buccaneer",
                                                                       "breaker_bay",
                                                                       "pelorous",
                                                                       "tory_blue",
                                                                       "fiord",
                                                                       "cinder",
                                                                       "tolopea",
                                                                       "solitude",
                                                                       "canary",
                                                                       "willow_brook",
                                                                       "black",
                                                                       "nordic",
                                                                       "cardin_green",
                                                                       "tangaroa",
                                                                       "tiber",
                                                                       "black_russian",
                                                                       "nero",
                                                                       "marshland",
                                                                       "maire",
                                                                       "black_magic",
                                                                       "cocoa_brown",
                                                                       "wood_bark",
                                                                       "seal_brown",
                                                                       "seal_brown_darker",
                                                                       "seal_brown_light",
                                                                       "cyprus",
                                                                       "blue_whale",
                                                                       "black_pearl",
                                                                       "dark_tolopea",
                                                                       "woodsmoke",
                                                                       "maire_two"};
// The accepted names of a notification sound, in the order an error lists them.
constexpr std::array<std::string_view, 7> kSoundNames = {"chime",  "receive", "alert", "ripple",
                                                         "system", "none",    "custom"};

template <typename E>
constexpr std::span<const std::string_view> names_for() noexcept {
  if constexpr (std::is_same_v<E, Language>) return kLanguages;
  if constexpr (std::is_same_v<E, CallStatus>) return kCallStatuses;
  if constexpr (std::is_same_v<E, MediaKind>) return kMediaKinds;
  if constexpr (std::is_same_v<E, NotificationLimit>) return kLimits;
  if constexpr (std::is_same_v<E, Appearance>) return kAppearances;
  if constexpr (std::is_same_v<E, FontChoice>) return kFonts;
  if constexpr (std::is_same_v<E, AppLockDelay>) return kLockDelays;
  if constexpr (std::is_same_v<E, ChatTheme>) return kChatThemes;
}

}  // namespace

std::span<const std::string_view> language_names() noexcept { return kLanguages; }
std::span<const std::string_view> call_status_names() noexcept { return kCallStatuses; }
std::span<const std::string_view> media_kind_names() noexcept { return kMediaKinds; }
std::span<const std::string_view> notification_limit_names() noexcept { return kLimits; }
std::span<const std::string_view> appearance_names() noexcept { return kAppearances; }
std::span<const std::string_view> font_choice_names() noexcept { return kFonts; }
std::span<const std::string_view> app_lock_delay_names() noexcept { return kLockDelays; }
std::span<const std::string_view> chat_theme_names() noexcept { return kChatThemes; }

template <typename E>
std::string_view name_of(E value) noexcept {
  const auto names = names_for<E>();
  const auto i = static_cast<std::size_t>(value);
  return i < names.size() ? names[i] : std::string_view{};
}

template <typename E>
json::Read<E> read_enum(const json::Value& v, std::string_view key, json::EnumForm form) {
  auto i = json::plain_variant(v, key, names_for<E>(), form);
  if (!i) return std::unexpected(std::move(i.error()));
  return static_cast<E>(*i);
}

#define VELMORA_ENUM(E)                             \
  template std::string_view name_of<E>(E) noexcept; \
  template json::Read<E> read_enum<E>(const json::Value&, std::string_view, json::EnumForm);
VELMORA_ENUM(Language)
VELMORA_ENUM(CallStatus)
VELMORA_ENUM(MediaKind)
VELMORA_ENUM(NotificationLimit)
VELMORA_ENUM(Appearance)
VELMORA_ENUM(FontChoice)
VELMORA_ENUM(AppLockDelay)
VELMORA_ENUM(ChatTheme)
#undef VELMORA_ENUM

json::Read<NotificationSound> read_notification_sound(const json::Value& v, std::string_view key) {
  auto var = json::variant_of(v, key, json::EnumForm::Text);
  if (!var) return std::unexpected(std::move(var.error()));
  using Kind = NotificationSound::Kind;
  struct Plain {
    std::string_view name;
    Kind kind;
  };
  static constexpr Plain kPlain[] = {{"receive", Kind::Receive}, {"chime", Kind::Receive}, {"alert", Kind::Alert},
                                     {"ripple", Kind::Alert},    {"system", Kind::System}, {"none", Kind::None}};
  for (const auto& p : kPlain) {
    if (p.name != var->name) continue;
    if (!json::is_no_payload(var->payload, json::EnumForm::Text)) {
      return std::unexpected(json::invalid_type(*var->payload, "unit variant", key));
    }
    return NotificationSound{p.kind, {}};
  }
  if (var->name == "custom") {
    if (var->payload == nullptr) {
      return std::unexpected(json::ReadError(
          json::ReadErrc::InvalidType,
          "invalid type: unit variant, expected the custom sound's path at `" + std::string(key) + "`"));
    }
    auto path = json::string_of(*var->payload, key);
    if (!path) return std::unexpected(std::move(path.error()));
    return NotificationSound{Kind::Custom, std::filesystem::path(*path)};
  }
  return std::unexpected(json::unknown_variant(var->name, kSoundNames));
}

json::Write<json::Value> notification_sound_value(const NotificationSound& sound) {
  using Kind = NotificationSound::Kind;
  switch (sound.kind) {
    case Kind::Receive:
      return json::Value("receive");
    case Kind::Alert:
      return json::Value("alert");
    case Kind::System:
      return json::Value("system");
    case Kind::None:
      return json::Value("none");
    case Kind::Custom:
      break;
  }
  auto path = json::path_value(sound.custom);
  if (!path) return std::unexpected(path.error());
  json::Value out = json::Value::object();
  out["custom"] = std::move(*path);
  return out;
}

json::Read<NotificationSound> parse_notification_sound(std::string_view text) {
  auto v = json::parse_strict(text);
  if (!v) return std::unexpected(std::move(v.error()));
  return read_notification_sound(*v, "notification_sound");
}

}  // namespace velmora::settings
