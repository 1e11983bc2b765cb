#include "velmora/account/account.h"

#include <fmt/core.h>
#include <sys/stat.h>

#include "platform/log/log.h"
#include "tandrel/file/atomic_write.h"
#include "tandrel/file/folders.h"
#include "tandrel/file/writer.h"
#include "velmora/util/util.h"

namespace velmora::account {
namespace fs = std::filesystem;
namespace {

bool metadata_readable(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

paths::PathsError io(const fs::path& p, std::error_code e, std::string_view what) {
  return {paths::PathsErrc::Io, fmt::format("could not {} {}: {}", what, p.string(), e.message()), e};
}

}  // namespace

Account Account::make(std::string id, paths::AccountFolders folders, settings::AccountSettings s) {
  Account a;
  a.id = std::move(id);
  a.folders = std::move(folders);
  a.open_chat = s.last_chat;
  if (s.list_filter) {
    if (auto f = settings::parse_chat_filter(*s.list_filter); f && f->kind != settings::ChatFilter::Kind::Label) {
      a.chat_filter = f->kind;
    }
  }
  a.missed_calls_only = s.call_filter == "missed";
  a.settings = std::move(s);
  return a;
}

paths::Result<Account> Account::open(const paths::DataFolders& folders, std::string_view id,
                                     const settings::Settings& app) {
  auto account = paths::account_dir(folders, id);
  if (!account) return std::unexpected(std::move(account.error()));
  for (const auto* dir : {&account->state, &account->cache}) {
    if (auto made = tandrel::file::create_folders(*dir); !made)
      return std::unexpected(io(*dir, made.error(), "create"));
  }
  const fs::path settings_path = account->state / "settings.json";
  settings::AccountSettings s;
  if (metadata_readable(settings_path)) {
    s = settings::AccountSettings::read(settings_path);
  } else if (id == "1") {
    // The first account of an older setup keeps the preferences it had in the application-wide file.
    s.send_read_receipts = app.send_read_receipts;
    s.send_typing = app.send_typing;
    s.auto_download = app.auto_download;
    s.last_chat = app.last_chat;
    s.notifications = app.notifications;
    s.save_contacts_to_phone = app.save_contacts_to_phone;
    s.wallpaper_image = app.wallpaper_image;
    auto text = s.write();
    if (!text) {
      return std::unexpected(paths::PathsError{paths::PathsErrc::Io, std::string(json::message(text.error())), {}});
    }
    auto written =
        tandrel::file::write_atomic(settings_path, {reinterpret_cast<const std::uint8_t*>(text->data()), text->size()});
    if (!written) return std::unexpected(io(settings_path, written.error(), "write"));
  }
  if (!s.wallpaper_image || !metadata_readable(*s.wallpaper_image)) {
    s.wallpaper_image.reset();
    for (std::string_view ext : {"jpg", "png", "webp", "gif"}) {
      const fs::path candidate = account->state / fmt::format("wallpaper.{}", ext);
      if (metadata_readable(candidate)) {
        s.wallpaper_image = candidate;
        break;
      }
    }
  }
  return make(std::string(id), std::move(*account), std::move(s));
}

std::string account_display_name(const Account& account) {
  if (account.own_push_name) {
    const auto name = util::trim_white_space(*account.own_push_name);
    if (!name.empty()) return std::string(name);
  }
  if (account.own_phone_address) {
    const std::string_view address = *account.own_phone_address;
    const auto at = address.find('@');
    const std::string_view user = address.substr(0, at);
    const bool pn = at != std::string_view::npos && address.substr(at + 1) == "s.whatsapp.net" && !user.empty() &&
                    user.find_first_not_of("0123456789") == std::string_view::npos;
    if (pn) return fmt::format("+{}", user);
  }
  return fmt::format("Account {}", account.id);
}

void save_account_settings(Account& account, tandrel::file::Writer& writer) {
  account.settings_changed = false;
  auto text = account.settings.write();
  if (!text) {
    platform::log::warn(kAccountTarget, "could not save account settings: {}", json::message(text.error()));
    return;
  }
  writer.submit(account.folders.state / "settings.json", std::vector<std::uint8_t>(text->begin(), text->end()));
}

}  // namespace velmora::account
