// A 'listen, then check, then wait' event: take a listener, check the condition, then await the listener.
// A notification that comes after listen() is never missed, even before wait() is awaited.
//
// notify_one() marks the oldest listener not yet notified; if that listener is dropped without having
// taken the notification (it never waited, or its wait was cancelled), the notification passes to the next
// listener. notify_all() marks every current listener. Later listeners see none of the earlier
// notifications. Cancellation: a cancelled wait leaves the listener registered and keeps a notification it
// already received; the listener may wait again. Dropping a listener removes it without a trace.
#pragma once

#include <zadazi/runtime/runtime.h>

#include <cstddef>
#include <memory>

namespace zadazi::runtime_internal {
class EventCore;
struct ListenerNode;
}  // namespace zadazi::runtime_internal

namespace zadazi::runtime {

class EventListener {
 public:
  EventListener() = default;
  EventListener(std::shared_ptr<runtime_internal::EventCore> core,
                std::unique_ptr<runtime_internal::ListenerNode> node) noexcept;
  EventListener(EventListener&&) noexcept;
  EventListener& operator=(EventListener&&) noexcept;
  ~EventListener();

  // Completes once the listener has been notified (at once if it already was).
  Task<void> wait();
  [[nodiscard]] bool notified() const;

 private:
  void reset() noexcept;
  std::shared_ptr<runtime_internal::EventCore> core_;
  std::unique_ptr<runtime_internal::ListenerNode> node_;
};

class Event {
 public:
  Event();
  [[nodiscard]] EventListener listen() const;
  void notify_one() const;
  void notify_all() const;
  [[nodiscard]] std::size_t listeners() const;

 private:
  std::shared_ptr<runtime_internal::EventCore> core_;
};

}  // namespace zadazi::runtime
