#include "platform/log/log.h"
#include "velmora/app/state/app.h"

namespace velmora::app {
namespace {
constexpr auto kSettingsThrottle = std::chrono::seconds(2);
constexpr std::string_view kNotSaved = "Could not save the settings. Your changes are kept and will be saved again.";
}  // namespace

void App::save_settings() {
  settings_dirty = false;
  // A settings file that is there but could not be read would be lost by replacing it.
  if (!may_replace_settings) return;
  settings_saved_at = clock();
  settings_write_failed->store(false);
  auto failed = settings_write_failed;
  auto waker = wake;
  auto submitted = settings::submit_save(settings, file_writer, paths::settings_file(paths), [failed, waker] {
    failed->store(true);
    if (waker) waker();
  });
  if (!submitted) {
    platform::log::warn(kAppLogTarget, "could not save settings: {}", json::message(submitted.error()));
    toast_error(tr(kNotSaved));
    // Kept dirty: the next change, or the next due write, tries again; nothing is shown as saved.
    settings_dirty = true;
    return;
  }
}

void App::settings_write_step() {
  // A write the writer thread could not finish: the settings are not saved.
  if (settings_write_failed->exchange(false)) {
    platform::log::warn(kAppLogTarget, "could not save settings: the file could not be written");
    toast_error(tr(kNotSaved));
    settings_dirty = true;
  }
  if (settings_dirty && clock() - settings_saved_at > kSettingsThrottle) save_settings();
}

}  // namespace velmora::app
