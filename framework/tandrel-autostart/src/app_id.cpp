#include "tandrel/autostart/app_id.h"

#include <cstdlib>

#include "platform/utf8/utf8.h"

namespace tandrel::autostart {

AppId app_id(std::string_view fallback) {
  const char* value = std::getenv("FLATPAK_ID");
  if (value != nullptr && value[0] != '\0' && platform::utf8::is_valid(value)) return {value, false};
  return {std::string(fallback), true};
}

}  // namespace tandrel::autostart
