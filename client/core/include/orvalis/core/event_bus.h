// The client's event bus. Subscribers name the event kinds they want in a 128-bit mask; an event that
// nobody wants costs one table lookup and one atomic load, and one that somebody wants is allocated once
// and handed to every interested handler, in subscription order, on the publishing thread. The list of
// subscriptions is immutable and replaced whole on every change, so a handler may subscribe or
// unsubscribe from inside its own call.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "orvalis/core/client_event.h"

namespace orvalis::client {

// A 128-bit set of event kind indexes.
struct EventMask {
  std::array<std::uint64_t, 2> words{};

  void set(unsigned kind) noexcept { words[kind / 64] |= std::uint64_t{1} << (kind % 64); }
  [[nodiscard]] bool test(unsigned kind) const noexcept { return (words[kind / 64] >> (kind % 64)) & 1; }
  EventMask& operator|=(const EventMask& o) noexcept {
    words[0] |= o.words[0];
    words[1] |= o.words[1];
    return *this;
  }
  // The mask of the given event types' kinds.
  [[nodiscard]] static EventMask of(std::initializer_list<EventType> types) noexcept {
    EventMask m;
    for (const auto t : types) m.set(event_kind_index(t));
    return m;
  }
  [[nodiscard]] static EventMask all() noexcept { return EventMask{{~std::uint64_t{0}, ~std::uint64_t{0}}}; }
  friend bool operator==(const EventMask&, const EventMask&) = default;
};

// Called on the publishing thread; must return promptly (forward into a channel).
class EventHandler {
 public:
  virtual ~EventHandler() = default;
  virtual void handle_event(const std::shared_ptr<const ClientEvent>& event) = 0;
};

class EventBus;

// Unsubscribes when dropped while active. Holds the bus weakly.
class SubscriptionHandle {
 public:
  SubscriptionHandle() = default;
  SubscriptionHandle(std::weak_ptr<EventBus> bus, std::uint64_t id) : bus_(std::move(bus)), id_(id), active_(true) {}
  SubscriptionHandle(SubscriptionHandle&& o) noexcept
      : bus_(std::move(o.bus_)), id_(o.id_), active_(std::exchange(o.active_, false)) {}
  SubscriptionHandle& operator=(SubscriptionHandle&& o) noexcept;
  SubscriptionHandle(const SubscriptionHandle&) = delete;
  SubscriptionHandle& operator=(const SubscriptionHandle&) = delete;
  ~SubscriptionHandle() { unsubscribe(); }

  void unsubscribe();
  [[nodiscard]] std::uint64_t id() const noexcept { return id_; }
  [[nodiscard]] bool active() const noexcept { return active_; }

 private:
  std::weak_ptr<EventBus> bus_;
  std::uint64_t id_ = 0;
  bool active_ = false;
};

class EventBus : public std::enable_shared_from_this<EventBus> {
 public:
  struct Handler {
    std::uint64_t id = 0;
    EventMask mask;
    std::shared_ptr<EventHandler> callback;
  };
  using HandlerList = std::vector<std::shared_ptr<const Handler>>;

  [[nodiscard]] std::uint64_t subscribe(EventMask mask, std::shared_ptr<EventHandler> callback);
  // The bus must be owned by a shared pointer.
  [[nodiscard]] SubscriptionHandle subscribe_handle(EventMask mask, std::shared_ptr<EventHandler> callback);
  // Whether a handler was removed; false when the bus is gone or no handler has that id.
  static bool unsubscribe(const std::weak_ptr<EventBus>& bus, std::uint64_t id);

  // Hands the event to every handler that wants its kind; never fails.
  void dispatch(ClientEvent event) const;

  [[nodiscard]] std::shared_ptr<const HandlerList> handlers() const;
  [[nodiscard]] EventMask union_mask() const noexcept;
  // Whether any handler wants events of this kind index (0 to 127); lock-free.
  [[nodiscard]] bool wants(unsigned kind) const noexcept;

 private:
  void store_union(const EventMask& mask) noexcept;

  mutable std::shared_mutex lock_;
  std::shared_ptr<const HandlerList> handlers_ = std::make_shared<const HandlerList>();
  std::array<std::atomic<std::uint64_t>, 2> union_{};
  std::atomic<std::uint64_t> next_id_{1};
};

}  // namespace orvalis::client
