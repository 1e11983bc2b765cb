#include "orvalis/core/event_bus.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace orvalis::client {

SubscriptionHandle& SubscriptionHandle::operator=(SubscriptionHandle&& o) noexcept {
  if (this != &o) {
    unsubscribe();
    bus_ = std::move(o.bus_);
    id_ = o.id_;
    active_ = std::exchange(o.active_, false);
  }
  return *this;
}

void SubscriptionHandle::unsubscribe() {
  if (!std::exchange(active_, false)) return;
  EventBus::unsubscribe(bus_, id_);
}

void EventBus::store_union(const EventMask& mask) noexcept {
  union_[0].store(mask.words[0], std::memory_order_release);
  union_[1].store(mask.words[1], std::memory_order_release);
}

std::uint64_t EventBus::subscribe(EventMask mask, std::shared_ptr<EventHandler> callback) {
  std::unique_lock lock(lock_);
  const std::uint64_t id = next_id_.fetch_add(1, std::memory_order_relaxed);
  auto list = std::make_shared<HandlerList>(*handlers_);
  list->push_back(std::make_shared<const Handler>(Handler{id, mask, std::move(callback)}));
  handlers_ = std::move(list);
  if (mask.words[0] != 0) union_[0].fetch_or(mask.words[0], std::memory_order_acq_rel);
  if (mask.words[1] != 0) union_[1].fetch_or(mask.words[1], std::memory_order_acq_rel);
  return id;
}

SubscriptionHandle EventBus::subscribe_handle(EventMask mask, std::shared_ptr<EventHandler> callback) {
  const auto id = subscribe(mask, std::move(callback));
  return SubscriptionHandle(weak_from_this(), id);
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
    bus->store_union(mask);
  }
  // The old list (and possibly the last references to removed handlers) goes outside the lock.
  return true;
}

void EventBus::dispatch(ClientEvent event) const {
  const unsigned kind = event.kind();
  if (!wants(kind)) return;
  std::shared_ptr<const HandlerList> list;
  {
    std::shared_lock lock(lock_);
    list = handlers_;
  }
  const auto shared = std::make_shared<const ClientEvent>(std::move(event));
  for (const auto& h : *list) {
    if (h->mask.test(kind) && h->callback) h->callback->handle_event(shared);
  }
}

std::shared_ptr<const EventBus::HandlerList> EventBus::handlers() const {
  std::shared_lock lock(lock_);
  return handlers_;
}

EventMask EventBus::union_mask() const noexcept {
  return EventMask{{union_[0].load(std::memory_order_acquire), union_[1].load(std::memory_order_acquire)}};
}

bool EventBus::wants(unsigned kind) const noexcept {
  if (kind >= 128) return false;
  return (union_[kind / 64].load(std::memory_order_acquire) >> (kind % 64)) & 1;
}

}  // namespace orvalis::client
