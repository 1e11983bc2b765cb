// The unread badge on the application's launcher icon: the count goes out as the
// com.canonical.Unity.LauncherEntry Update signal on the session bus (docks and task managers listen to
// it), is sent again when the desktop's listener appears, and failed updates are retried with growing
// pauses, then given up with one warning. UI thread only; calls that change nothing cost no bus traffic.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tandrel::dock {

class TaskbarBadge {
 public:
  using Clock = std::chrono::steady_clock;
  // `app_id` names the desktop file ("velmora" for velmora.desktop).
  explicit TaskbarBadge(std::string app_id);
  ~TaskbarBadge();
  TaskbarBadge(const TaskbarBadge&) = delete;
  TaskbarBadge& operator=(const TaskbarBadge&) = delete;

  // Brings the badge up to date; the instant of the next retry when this call failed and scheduled one.
  std::optional<Clock::time_point> set(std::uint32_t count, bool urgent, Clock::time_point now = Clock::now());
  // The per-frame entry: notices a listener that appeared (the badge is then sent again), then sets.
  std::optional<Clock::time_point> update(std::uint32_t count, bool urgent, Clock::time_point now = Clock::now());

 private:
  struct Bus;
  enum class Retry : std::uint8_t { None, At, GaveUp };
  std::string app_uri_;
  std::string object_path_;
  std::unique_ptr<Bus> bus_;
  bool applied_ = false;
  std::uint32_t applied_count_ = 0;
  bool applied_urgent_ = false;
  Retry retry_ = Retry::None;
  Clock::time_point retry_at_{};
  std::uint32_t failed_count_ = 0;
  std::uint8_t failures_ = 0;
};

}  // namespace tandrel::dock
