// The application's identifier on the desktop (window class, launcher entries): the sandbox's when the
// program runs in one, else the given default.
#pragma once

#include <string>
#include <string_view>

namespace tandrel::autostart {

struct AppId {
  std::string id;
  bool is_default = true;
};

// FLATPAK_ID when it is set, not empty and valid UTF-8; otherwise `fallback`.
[[nodiscard]] AppId app_id(std::string_view fallback);

}  // namespace tandrel::autostart
