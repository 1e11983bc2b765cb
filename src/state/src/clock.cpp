#include "velmora/state/clock.h"

#include <langinfo.h>
#include <locale.h>

#include <mutex>
#include <string>

namespace velmora::state {

bool clock_format_is_12_hour(std::string_view format) noexcept {
  if (format.find('%') != std::string_view::npos) {
    for (std::string_view marker : {"%I", "%l", "%r", "%p"}) {
      if (format.find(marker) != std::string_view::npos) return true;
    }
    return false;
  }
  bool quoted = false;
  for (char c : format) {
    if (c == '\'') {
      quoted = !quoted;
    } else if (!quoted && (c == 'h' || c == 'K')) {
      return true;
    }
  }
  return false;
}

bool uses_12_hour_clock() {
  static const bool twelve = [] {
    // The user's LC_TIME, without touching the process's own locale.
    locale_t user = ::newlocale(LC_TIME_MASK, "", static_cast<locale_t>(0));
    if (user == static_cast<locale_t>(0)) return false;
    const char* fmt = ::nl_langinfo_l(T_FMT, user);
    const bool result = fmt != nullptr && clock_format_is_12_hour(fmt);
    ::freelocale(user);
    return result;
  }();
  return twelve;
}

}  // namespace velmora::state
