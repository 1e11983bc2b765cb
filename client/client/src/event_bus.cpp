#include "orvalis/client/event_bus.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace orvalis::client {

std::uint64_t EventBus::subscribe(EventMask mask, std::shared_ptr<void> callback) {
  std::unique_lock lock(lock_);
  const std::uint64_t id = next_id_++;
  auto list = std::make_shared<HandlerList>(*handlers_);
  list->push_back(std::make_shared<const Handler>(Handler{id, mask, std::move(callback)}));
  handlers_ = std::move(list);
  union_ |= mask;
  return id;
}

bool EventBus::unsubscribe(const std::weak_ptr<EventBus>& weak, std::uint64_t id) {
  const std::shared_ptr<EventBus> bus = weak.lock();
  if (!bus) return false;
  std::shared_ptr<const HandlerList> old;
  {
    std::unique_lock lock(bus->lock_);
    const auto& current = *bus->handlers_;
    const auto it = std::find_if(current.begin(), current.end(), [&](const auto& h) { return h->id == id; });
    if (it == current.end()) return false;
    auto list = std::make_shared<HandlerList>();
    list->reserve(current.size() - 1);
    EventMask mask;
    for (const auto& h : current) {
      if (h.get() == it->get()) continue;
      list->push_back(h);
      mask |= h->mask;
    }
    old = std::exchange(bus->handlers_, std::move(list));
    bus->union_ = mask;
  }
  // The old list (and possibly the last references to removed handlers) goes outside the lock.
  return true;
}

std::shared_ptr<const EventBus::HandlerList> EventBus::handlers() const {
  std::shared_lock lock(lock_);
  return handlers_;
}

EventMask EventBus::union_mask() const {
  std::shared_lock lock(lock_);
  return union_;
}

bool EventBus::wants(unsigned kind) const {
  std::shared_lock lock(lock_);
  return kind < 128 && union_.test(kind);
}

}  // namespace orvalis::client
