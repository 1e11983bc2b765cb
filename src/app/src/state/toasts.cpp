#include <algorithm>

#include "platform/log/log.h"
#include "velmora/app/state/app.h"
#include "velmora/util/util.h"

namespace velmora::app {
namespace {

constexpr auto kToastLife = std::chrono::milliseconds(3200);
constexpr std::size_t kMaxErrors = 3;
constexpr std::size_t kMaxTransient = 4;

std::size_t count_kind(const std::vector<Toast>& toasts, bool error) {
  return static_cast<std::size_t>(
      std::count_if(toasts.begin(), toasts.end(), [&](const Toast& t) { return t.is_error == error; }));
}

void drop_oldest(std::vector<Toast>& toasts, bool error) {
  auto it = std::find_if(toasts.begin(), toasts.end(), [&](const Toast& t) { return t.is_error == error; });
  if (it != toasts.end()) toasts.erase(it);
}

}  // namespace

std::string App::tr(std::string_view english) const {
  // English is the key and the fallback; the translation tables come with the localisation.
  return std::string(english);
}

void App::announce(std::uint8_t level, std::string text) {
  if (util::trim_white_space(text).empty()) return;
  const auto now = clock();
  std::erase_if(announcements, [&](const Announcement& a) { return a.level != 5 && now - a.queued_at >= kToastLife; });
  announcements.push_back({std::move(text), level, now});
}

void App::toast_error(std::string text) {
  announce(5, account_prefixed(text));
  platform::log::warn(kAppLogTarget, "an operation failed; details are shown in the window");
  std::erase_if(toasts, [&](const Toast& t) { return t.is_error && t.text == text; });
  while (count_kind(toasts, true) >= kMaxErrors) drop_oldest(toasts, true);
  toasts.push_back({std::move(text), clock(), true});
}

void App::toast(std::string text) {
  announce(4, account_prefixed(text));
  toasts.push_back({std::move(text), clock(), false});
  while (count_kind(toasts, false) > kMaxTransient) drop_oldest(toasts, false);
}

void App::expire_toasts() {
  const auto now = clock();
  std::erase_if(toasts, [&](const Toast& t) { return !t.is_error && now - t.created >= kToastLife; });
}

}  // namespace velmora::app
