// The application the window shell drives until the real screens exist: it holds what start-up loaded
// (folders, settings, accounts, notices), shows it in the window, and acts on the requests that later
// launches hand over (show, quit, open a chat, an invite).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tandrel/shell/run.h"
#include "velmora/account/account.h"
#include "velmora/app/launch_target.h"
#include "velmora/app/single_instance.h"
#include "velmora/paths/paths.h"
#include "velmora/settings/accounts.h"
#include "velmora/settings/settings.h"

namespace velmora::app {

struct StartupState {
  paths::DataFolders folders;
  settings::Settings settings;
  bool may_replace_settings = true;
  settings::AccountRoster roster;
  std::vector<account::Account> accounts;  // in roster order
  std::vector<std::string> notices;        // full sentences shown in the window
  std::optional<ChatTarget> chat;
  std::optional<std::string> invite;
  std::vector<std::string> relaunch_args;
};

[[nodiscard]] std::unique_ptr<tandrel::shell::AppHooks> make_startup_app(
    StartupState state, std::shared_ptr<single_instance::InstanceRequestQueue> queue);

}  // namespace velmora::app
