// Native desktop notifications through one thread, "tandrel-notifications": any thread shows a notification
// and keeps its handle; the worker follows it until the user acts on it, the application takes it back or
// lets it go, and reports what happened through the callback given with it (called on the notification
// thread, so it must return quickly). At most 64 requests or notifications are in flight: beyond that
// `show` and `permission` fail at once with `WorkerFull` instead of waiting.
#pragma once

#include <expected>
#include <functional>
#include <future>
#include <memory>

#include "tandrel/notifications/records.h"

namespace tandrel::notifications {

namespace detail {
struct Channel;
struct Cell;
struct SenderToken;
}  // namespace detail

using EventCallback = std::function<void(const NotificationEvent&)>;

class NotificationHandle {
 public:
  NotificationHandle(NotificationHandle&&) noexcept;
  NotificationHandle& operator=(NotificationHandle&&) noexcept;
  // Letting the handle go leaves the notification on screen; its events stop.
  ~NotificationHandle();
  // Takes the notification back; the callback then gets `Withdrawn` (or `Failed`).
  void withdraw();

 private:
  friend class Notifier;
  explicit NotificationHandle(std::shared_ptr<detail::Cell> cell);
  std::shared_ptr<detail::Cell> cell_;
};

class Notifier {
 public:
  [[nodiscard]] std::expected<NotificationHandle, NotificationError> show(Notification notification,
                                                                          EventCallback callback) const;
  // The answer comes from the notification thread; a request it never answered gives `WorkerStopped`.
  [[nodiscard]] std::future<std::expected<NotificationPermission, NotificationError>> permission() const;

 private:
  friend std::expected<Notifier, NotificationError> start(NotifierConfig config);
  std::shared_ptr<detail::Channel> channel_;
  std::shared_ptr<detail::SenderToken> sender_;
};

// Checks the configuration (and decodes the logo, when there is one), then starts the thread.
[[nodiscard]] std::expected<Notifier, NotificationError> start(NotifierConfig config);

}  // namespace tandrel::notifications
