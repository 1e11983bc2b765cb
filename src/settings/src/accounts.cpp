#include "velmora/settings/accounts.h"

#include <fmt/core.h>
#include <unistd.h>

#include <array>
#include <charconv>

#include "platform/log/log.h"
#include "platform/utf8/utf8.h"
#include "tandrel/file/writer.h"
#include "velmora/util/util.h"
#include "zadazi/base/try.h"

namespace velmora::settings {
namespace fs = std::filesystem;
namespace {

constexpr std::array<std::string_view, 3> kRosterKeys = {"next_id", "active", "order"};
constexpr std::array<std::string_view, 11> kAccountKeys = {"send_read_receipts",
                                                           "send_typing",
                                                           "auto_download",
                                                           "last_chat",
                                                           "notifications",
                                                           "limit_notifications",
                                                           "save_contacts_to_phone",
                                                           "wallpaper_image",
                                                           "history_prefetch",
                                                           "list_filter",
                                                           "call_filter"};
constexpr std::array<json::Alias, 1> kAccountAliases = {json::Alias{"auto_download_images", 2}};

// The account files are a few hundred bytes; anything this large is not one.
constexpr std::size_t kMaxAccountFile = 1 << 20;

json::Value nullable_text(const std::optional<std::string>& t) { return t ? json::Value(*t) : json::Value(nullptr); }

}  // namespace

json::Read<AccountRoster> AccountRoster::parse(std::string_view text) {
  TRY_ASSIGN(value, json::parse_strict(text));
  TRY_ASSIGN(f, json::Fields::open(value, "struct AccountRoster", kRosterKeys));
  AccountRoster r;
  TRY_ASSIGN(next, f.required(0));
  TRY_ASSIGN(next_id, json::u32_of(*next, "next_id"));
  TRY_ASSIGN(active_v, f.required(1));
  TRY_ASSIGN(active, json::string_of(*active_v, "active"));
  TRY_ASSIGN(order_v, f.required(2));
  TRY_ASSIGN(order, json::strings_of(*order_v, "order"));
  r.next_id = next_id;
  r.active = std::move(active);
  r.order = std::move(order);
  return r;
}

std::expected<AccountRoster, std::string> AccountRoster::read(const fs::path& path) {
  auto text = util::read_text_file(path, kMaxAccountFile);
  AccountRoster roster;
  if (!text) {
    if (text.error() != std::errc::no_such_file_or_directory) {
      return std::unexpected(fmt::format("could not read {}: {}", path.string(), text.error().message()));
    }
  } else {
    auto parsed = parse(*text);
    if (!parsed) {
      return std::unexpected(
          fmt::format("{} is not a valid account list: {}", path.string(), parsed.error().message()));
    }
    roster = std::move(*parsed);
  }
  roster.normalise();
  return roster;
}

void AccountRoster::normalise() {
  std::vector<std::string> kept;
  for (auto& id : order) {
    if (util::is_account_id(id) && std::find(kept.begin(), kept.end(), id) == kept.end()) kept.push_back(std::move(id));
  }
  order = std::move(kept);
  std::uint32_t candidate = 2;
  if (order.empty()) {
    active = "1";
  } else {
    if (std::find(order.begin(), order.end(), active) == order.end()) active = order.front();
    std::optional<std::uint32_t> largest;
    for (const auto& id : order) {
      std::uint32_t n = 0;
      auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), n);
      if (ec == std::errc{} && end == id.data() + id.size()) largest = std::max(largest.value_or(0), n);
    }
    // The largest 32-bit id leaves no room above it: the counter stays there and add_account refuses.
    if (largest) candidate = *largest == UINT32_MAX ? UINT32_MAX : *largest + 1;
  }
  next_id = std::max({next_id, candidate, std::uint32_t{2}});
}

std::optional<std::string> AccountRoster::add_account() {
  std::string id = std::to_string(next_id);
  // At the top of the range the counter cannot move on; handing the same id out twice is worse than none.
  if (next_id == UINT32_MAX || std::find(order.begin(), order.end(), id) != order.end()) return std::nullopt;
  ++next_id;
  order.push_back(id);
  active = id;
  return id;
}

std::string AccountRoster::to_json() const {
  json::Value o = json::Value::object();
  o["next_id"] = next_id;
  o["active"] = active;
  o["order"] = order;
  return o.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

void AccountRoster::write(tandrel::file::Writer& writer, const fs::path& path) const {
  const std::string text = to_json();
  writer.submit(path, std::vector<std::uint8_t>(text.begin(), text.end()), [path] {
    platform::log::error(kSettingsTarget, "could not save the account list to {}", path.string());
  });
}

std::optional<ChatFilter> parse_chat_filter(std::string_view text) {
  using Kind = ChatFilter::Kind;
  if (text.starts_with("label:")) {
    if (text.size() == 6) return std::nullopt;
    return ChatFilter{Kind::Label, std::string(text.substr(6))};
  }
  struct Word {
    std::string_view text;
    Kind kind;
  };
  static constexpr Word kWords[] = {{"unread", Kind::Unread},
                                    {"private", Kind::Private},
                                    {"favorites", Kind::Favorites},
                                    {"groups", Kind::Groups},
                                    {"channels", Kind::Channels}};
  for (const auto& w : kWords) {
    if (w.text == text) return ChatFilter{w.kind, {}};
  }
  return std::nullopt;
}

std::optional<std::string> chat_filter_text(const ChatFilter& filter) {
  using Kind = ChatFilter::Kind;
  switch (filter.kind) {
    case Kind::All:
      return std::nullopt;
    case Kind::Unread:
      return "unread";
    case Kind::Private:
      return "private";
    case Kind::Favorites:
      return "favorites";
    case Kind::Groups:
      return "groups";
    case Kind::Channels:
      return "channels";
    case Kind::Label:
      return "label:" + filter.label;
  }
  return std::nullopt;
}

json::Read<AccountSettings> AccountSettings::parse(std::string_view text) {
  TRY_ASSIGN(value, json::parse_strict(text));
  TRY_ASSIGN(f, json::Fields::open(value, "struct AccountSettings", kAccountKeys, kAccountAliases));
  AccountSettings s;
  const std::span<const std::string_view> keys = kAccountKeys;
  TRY(json::take(f, 0, keys, s.send_read_receipts, json::bool_of));
  TRY(json::take(f, 1, keys, s.send_typing, json::bool_of));
  TRY(json::take(f, 2, keys, s.auto_download, json::bool_of));
  TRY(json::take(f, 3, keys, s.last_chat, json::nullable(json::string_of)));
  TRY(json::take(f, 4, keys, s.notifications, json::bool_of));
  TRY(json::take(f, 5, keys, s.limit_notifications, [](const json::Value& v, std::string_view key) {
    return read_enum<NotificationLimit>(v, key, json::EnumForm::Text);
  }));
  TRY(json::take(f, 6, keys, s.save_contacts_to_phone, json::bool_of));
  TRY(json::take(f, 7, keys, s.wallpaper_image, json::nullable(json::path_of)));
  TRY(json::take(f, 8, keys, s.history_prefetch, json::bool_of));
  TRY(json::take(f, 9, keys, s.list_filter, json::nullable(json::string_of)));
  TRY(json::take(f, 10, keys, s.call_filter, json::nullable(json::string_of)));
  return s;
}

AccountSettings AccountSettings::read(const fs::path& path) {
  auto text = util::read_text_file(path, kMaxAccountFile);
  if (!text) return {};
  auto parsed = parse(*text);
  if (!parsed) {
    platform::log::warn(kSettingsTarget, "account settings are unreadable, using the defaults: {}",
                        parsed.error().message());
    return {};
  }
  return std::move(*parsed);
}

json::Write<std::string> AccountSettings::write() const {
  json::Value wallpaper(nullptr);
  if (wallpaper_image) {
    TRY_ASSIGN(p, json::path_value(*wallpaper_image));
    wallpaper = std::move(p);
  }
  for (const auto* t : {&last_chat, &list_filter, &call_filter}) {
    if (*t && !platform::utf8::is_valid(**t)) return std::unexpected(json::WriteErrc::TextNotUtf8);
  }
  json::Value o = json::Value::object();
  o["send_read_receipts"] = send_read_receipts;
  o["send_typing"] = send_typing;
  o["auto_download"] = auto_download;
  o["last_chat"] = nullable_text(last_chat);
  o["notifications"] = notifications;
  o["limit_notifications"] = std::string(name_of(limit_notifications));
  o["save_contacts_to_phone"] = save_contacts_to_phone;
  o["wallpaper_image"] = std::move(wallpaper);
  o["history_prefetch"] = history_prefetch;
  o["list_filter"] = nullable_text(list_filter);
  o["call_filter"] = nullable_text(call_filter);
  return o.dump(2);
}

fs::path avatar_file_path(const paths::AccountFolders& account, std::string_view chat_id, bool full) {
  std::string name;
  for (std::size_t i = 0; i < chat_id.size();) {
    const auto c = static_cast<unsigned char>(chat_id[i]);
    // One underscore per character, however many bytes it takes.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    if (i + len > chat_id.size()) len = 1;
    const bool keep = len == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
    name.push_back(keep ? static_cast<char>(c) : '_');
    i += len;
  }
  name += full ? "-full.jpg" : ".jpg";
  return account.cache / "avatars" / name;
}

}  // namespace velmora::settings
