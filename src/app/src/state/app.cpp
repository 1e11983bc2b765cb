#include "velmora/app/state/app.h"

#include <cmath>

#include "platform/log/log.h"

namespace velmora::app {
namespace {

// A positive decimal number without a leading zero.
bool usable_account_id(std::string_view id) {
  if (id.empty() || id[0] < '1' || id[0] > '9') return false;
  for (char c : id)
    if (c < '0' || c > '9') return false;
  return true;
}

settings::AccountRoster default_roster() { return settings::AccountRoster{2, "1", {"1"}}; }

settings::Rgba hex(std::uint32_t rgb, std::uint8_t a = 255) {
  return {static_cast<std::uint8_t>(rgb >> 16), static_cast<std::uint8_t>(rgb >> 8), static_cast<std::uint8_t>(rgb), a};
}

}  // namespace

float snap_playback_rate(float speed) noexcept {
  if (!std::isfinite(speed)) return 1.0f;
  float choice = 1.0f;
  for (float candidate : {1.25f, 1.5f, 1.75f, 2.0f}) {
    if (std::fabs(candidate - speed) < std::fabs(choice - speed)) choice = candidate;
  }
  return choice;
}

settings::Palette builtin_palette(settings::Appearance appearance, bool messages) {
  using settings::Appearance;
  settings::Palette p;
  if (messages || appearance == Appearance::Messages) {
    p.colours = {hex(0x1E1E1E), hex(0x262627), hex(0x323234), hex(0x3A3A3C),       hex(0x464649), hex(0x38383A),
                 hex(0xF5F5F7), hex(0xAEAEB2), hex(0xA4A4A9), hex(0x0091FF),       hex(0x409CFF), hex(0xFFFFFF),
                 hex(0xFF453A), hex(0xFFD60A), hex(0x2C2C2E), hex(0x000000, 0x96), hex(0x1E1E1E), hex(0x3B3B3D),
                 hex(0x409CFF), hex(0x64D2FF), hex(0x64D2FF)};
    p.dark = true;
  } else if (appearance == Appearance::Light) {
    p.colours = {hex(0xF0F2F5), hex(0xFFFFFF), hex(0xF0F2F5), hex(0xE6E9EC),       hex(0xD9DDE1), hex(0xE9EDEF),
                 hex(0x111B21), hex(0x515F67), hex(0x636B72), hex(0x008069),       hex(0x006E5A), hex(0xFFFFFF),
                 hex(0xEA0038), hex(0xA06B00), hex(0xFFFFFF), hex(0x000000, 0x32), hex(0xEFEAE2), hex(0xFFFFFF),
                 hex(0xD9FDD3), hex(0x027EB5), hex(0x027EB5)};
    p.dark = false;
  } else {
    p.colours = {hex(0x0B141A), hex(0x111B21), hex(0x202C33), hex(0x2A3942),       hex(0x35444D), hex(0x222D34),
                 hex(0xE9EDEF), hex(0x97A5AE), hex(0x8A989F), hex(0x00A884),       hex(0x06CF9C), hex(0x0B141A),
                 hex(0xF15C6D), hex(0xFFD279), hex(0x233138), hex(0x000000, 0x8C), hex(0x0B141A), hex(0x202C33),
                 hex(0x005C4B), hex(0x53BDEB), hex(0x53BDEB)};
    p.dark = true;
  }
  return p;
}

App::~App() = default;

std::expected<std::unique_ptr<App>, std::string> App::create(AppStart start) {
  std::unique_ptr<App> app(new App());
  app->paths = std::move(start.paths);
  app->settings = std::move(start.settings);
  app->wake = start.wake ? std::move(start.wake) : [] {};
  app->clock = start.clock ? std::move(start.clock) : [] { return Clock::now(); };
  app->clipboard = std::move(start.clipboard);
  app->tray_allowed = start.tray_allowed;
  app->may_replace_settings = start.may_replace_settings;

  auto roster = settings::AccountRoster::read(paths::accounts_file(app->paths));
  if (!roster) return std::unexpected(roster.error());
  app->roster = std::move(*roster);
  if (app->roster.order.empty()) app->roster = default_roster();

  auto open_one = [&](std::string_view id) -> std::expected<void, std::string> {
    auto opened = account::Account::open(app->paths, id, app->settings);
    if (!opened) return std::unexpected(std::string(opened.error().message()));
    // Until its worker is started, the account's handle takes no command.
    backend::BackendHandle idle;
    idle.stopped = true;
    AccountView view(std::move(*opened), std::move(idle));
    if (start.start_backend) view.backend = start.start_backend(view.account);
    app->accounts.push_back(std::move(view));
    return {};
  };
  std::vector<std::string> used;
  for (const auto& id : app->roster.order) {
    if (!usable_account_id(id)) continue;
    if (auto opened = open_one(id); !opened) return std::unexpected(opened.error());
    used.push_back(id);
  }
  if (app->accounts.empty()) {
    if (auto opened = open_one("1"); !opened) return std::unexpected(opened.error());
    app->roster = default_roster();
  } else {
    app->roster.order = used;
  }
  app->active = 0;
  for (std::size_t i = 0; i < app->accounts.size(); ++i) {
    if (app->accounts[i].id() == app->roster.active) {
      app->active = i;
      break;
    }
  }

  // The palette: the chosen theme's cached copy, the system's cached one, or a built-in one.
  const auto& s = app->settings;
  if (s.custom_theme && s.custom_theme_cache && s.custom_theme_cache->filename == *s.custom_theme) {
    app->palette = s.custom_theme_cache->palette;
  } else if (!s.custom_theme && s.theme == settings::Appearance::System && s.system_theme_cache) {
    app->palette = s.system_theme_cache->palette;
  } else {
    const auto appearance = s.theme == settings::Appearance::System ? settings::Appearance::Dark : s.theme;
    app->palette = builtin_palette(appearance, s.theme == settings::Appearance::Messages);
  }
  // Without the system's language list an automatic language is English, the fallback.
  app->language = s.interface_language.value_or(settings::Language::En);

  app->locked = s.app_lock_hash.has_value();
  app->playback_rate = snap_playback_rate(app->settings.voice_speed);
  app->settings.voice_speed = app->playback_rate;
  const auto& list_filter = app->account().account.settings.list_filter;
  if (list_filter) {
    if (auto filter = settings::parse_chat_filter(*list_filter);
        filter && filter->kind == settings::ChatFilter::Kind::Label && !filter->label.empty()) {
      app->chat_filter = filter->label;
    }
  }
  app->settings_saved_at = app->clock();

  ChatLockCheck::Verify verify = start.verify_chat_lock;
  if (!verify) {
    verify = [](const std::string& hash, const std::string& text) {
      settings::Settings only_hash;
      only_hash.chat_lock_code_hash = hash;
      return settings::verify_chat_lock_code(only_hash, text);
    };
  }
  app->chat_lock_check = std::make_unique<ChatLockCheck>(std::move(verify), app->wake);

  for (auto& a : app->accounts) {
    a.backend.send(backend::WorkerCommand{backend::WorkerCommand::SetDownloadFolder{app->settings.download_folder}});
    a.backend.send(
        backend::WorkerCommand{backend::WorkerCommand::SetKeepChatsArchived{app->settings.keep_chats_archived}});
  }
  app->roster.write(app->file_writer, paths::accounts_file(app->paths));
  platform::log::debug(kAppLogTarget, "application state ready with {} accounts", app->accounts.size());
  return app;
}

}  // namespace velmora::app
