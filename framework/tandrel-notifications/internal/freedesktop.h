// The desktop's notification server, org.freedesktop.Notifications on the session bus, over sd-bus: show
// (replacing an earlier notification in place), close, the server's capabilities (read once), and its
// ActionInvoked and NotificationClosed signals turned into events. Used on the notification thread only.
#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tandrel/notifications/records.h"

namespace tandrel::notifications_internal {

using notifications::Notification;
using notifications::NotificationError;
using notifications::NotificationEvent;
using notifications::NotificationPermission;
using notifications::NotifierConfig;

struct ServerEvent {
  std::uint32_t server_id = 0;
  NotificationEvent event;
};

class Freedesktop {
 public:
  // Connects to the session bus; the error text when there is none.
  [[nodiscard]] static std::expected<std::unique_ptr<Freedesktop>, std::string> open();
  ~Freedesktop();
  Freedesktop(const Freedesktop&) = delete;
  Freedesktop& operator=(const Freedesktop&) = delete;

  [[nodiscard]] int fd() const;
  [[nodiscard]] short poll_events() const;
  // Microseconds until the bus wants to be processed again, or -1 for none.
  [[nodiscard]] int poll_timeout_ms() const;
  // Handles what arrived; the server's events are appended to `out`.
  void process(std::vector<ServerEvent>& out);

  // Granted when a server answers; Unavailable when none does.
  [[nodiscard]] std::expected<NotificationPermission, NotificationError> query_permission();
  [[nodiscard]] std::expected<std::uint32_t, NotificationError> show(const NotifierConfig& config,
                                                                     const Notification& content,
                                                                     std::uint32_t replaces_id);
  [[nodiscard]] std::expected<void, NotificationError> close(std::uint32_t server_id);
  // GetCapabilities, asked once per connection.
  [[nodiscard]] const std::vector<std::string>& capabilities();

 private:
  Freedesktop() = default;
  static int on_action(sd_bus_message* m, void* self, sd_bus_error* error);
  static int on_closed(sd_bus_message* m, void* self, sd_bus_error* error);

  sd_bus* bus_ = nullptr;
  sd_bus_slot* action_slot_ = nullptr;
  sd_bus_slot* closed_slot_ = nullptr;
  std::vector<ServerEvent> pending_;
  std::optional<std::vector<std::string>> capabilities_;
};

// "&", "<" and ">" as entities, for servers that read the body as markup.
[[nodiscard]] std::string escape_markup(std::string_view text);
// "file://" and the absolute path with each segment percent-encoded; empty for a relative path.
[[nodiscard]] std::string file_url(const std::filesystem::path& path);

}  // namespace tandrel::notifications_internal
