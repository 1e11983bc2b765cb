// One linked account as the application state holds it: its folders (made private when opened), its own
// settings (taken over from the application-wide ones for the first account of an older setup), its
// wallpaper picture, and what the screens ask of it: its display name and the saving of its settings.
// The account's backend is started by the caller; this record does not hold it.
#pragma once

#include <optional>
#include <string>

#include "velmora/paths/paths.h"
#include "velmora/settings/accounts.h"
#include "velmora/settings/settings.h"

namespace tandrel::file {
class Writer;
}

namespace velmora::account {

inline constexpr std::string_view kAccountTarget = "velmora::account";

struct Account {
  std::string id;
  paths::AccountFolders folders;
  settings::AccountSettings settings;
  bool settings_changed = false;
  std::optional<std::string> own_phone_address;  // as the worker reports it
  std::optional<std::string> own_push_name;
  std::optional<std::string> open_chat;
  settings::ChatFilter::Kind chat_filter = settings::ChatFilter::Kind::All;
  bool missed_calls_only = false;

  // The record over given settings (open chat, chat filter and call filter taken from them).
  [[nodiscard]] static Account make(std::string id, paths::AccountFolders folders, settings::AccountSettings settings);
  // Creates the folders and reads the settings (see the header banner); the reason on failure.
  [[nodiscard]] static paths::Result<Account> open(const paths::DataFolders& folders, std::string_view id,
                                                   const settings::Settings& app_settings);
};

// The push name, else the formatted phone number, else "Account <id>".
[[nodiscard]] std::string account_display_name(const Account& account);
// Hands the settings to the writer; a settings text that cannot be built is logged and nothing is written.
void save_account_settings(Account& account, tandrel::file::Writer& writer);

}  // namespace velmora::account
