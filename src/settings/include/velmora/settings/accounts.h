// The linked accounts' files: the roster "accounts.json" in the config folder (which accounts exist, their
// order, the active one and the next id to hand out) and each account's own "settings.json" in its state
// folder. Both are written indented by two spaces in declaration order. A roster that cannot be read stops
// the start (the accounts would be lost otherwise); account settings that cannot be read give defaults.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velmora/json/record.h"
#include "velmora/paths/paths.h"
#include "velmora/settings/enums.h"

namespace tandrel::file {
class Writer;
}

namespace velmora::settings {

struct AccountRoster {
  std::uint32_t next_id = 2;
  std::string active = "1";
  std::vector<std::string> order = {"1"};

  // Missing file: the default roster. Any other failure is returned as a sentence.
  [[nodiscard]] static std::expected<AccountRoster, std::string> read(const std::filesystem::path& path);
  [[nodiscard]] static json::Read<AccountRoster> parse(std::string_view text);
  // Drops unsafe and repeated ids, picks a listed active id, and raises next_id above every id.
  void normalise();
  // A new id, appended and made active; none when the 32-bit ids are used up.
  [[nodiscard]] std::optional<std::string> add_account();
  [[nodiscard]] std::string to_json() const;
  void write(tandrel::file::Writer& writer, const std::filesystem::path& path) const;
  friend bool operator==(const AccountRoster&, const AccountRoster&) = default;
};

struct ChatFilter {
  enum class Kind : std::uint8_t { All, Unread, Private, Favorites, Groups, Channels, Label };
  Kind kind = Kind::All;
  std::string label;  // for Label
  friend bool operator==(const ChatFilter&, const ChatFilter&) = default;
};
[[nodiscard]] std::optional<ChatFilter> parse_chat_filter(std::string_view text);
// None for All.
[[nodiscard]] std::optional<std::string> chat_filter_text(const ChatFilter& filter);

struct AccountSettings {
  bool send_read_receipts = true;
  bool send_typing = true;
  bool auto_download = true;
  std::optional<std::string> last_chat;
  bool notifications = true;
  NotificationLimit limit_notifications = NotificationLimit::Off;
  bool save_contacts_to_phone = true;
  std::optional<std::filesystem::path> wallpaper_image;
  bool history_prefetch = false;
  std::optional<std::string> list_filter;
  std::optional<std::string> call_filter;

  // Never fails: a missing file gives the defaults silently, an unreadable one with a warning.
  [[nodiscard]] static AccountSettings read(const std::filesystem::path& path);
  [[nodiscard]] static json::Read<AccountSettings> parse(std::string_view text);
  [[nodiscard]] json::Write<std::string> write() const;
  friend bool operator==(const AccountSettings&, const AccountSettings&) = default;
};

// "<cache>/avatars/<id with every character but ASCII letters and digits as _>[-full].jpg".
[[nodiscard]] std::filesystem::path avatar_file_path(const paths::AccountFolders& account, std::string_view chat_id,
                                                     bool full);

}  // namespace velmora::settings
