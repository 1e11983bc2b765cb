// The subscription list of the client's event bus: an immutable list replaced whole on every change, and
// the union of the handlers' masks that dispatch tests before doing any work.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <vector>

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
  friend bool operator==(const EventMask&, const EventMask&) = default;
};

class EventBus {
 public:
  struct Handler {
    std::uint64_t id = 0;
    EventMask mask;
    std::shared_ptr<void> callback;  // the dispatcher's own handler object
  };
  using HandlerList = std::vector<std::shared_ptr<const Handler>>;

  [[nodiscard]] std::uint64_t subscribe(EventMask mask, std::shared_ptr<void> callback);
  // Whether a handler was removed; false when the bus is gone or no handler has that id.
  static bool unsubscribe(const std::weak_ptr<EventBus>& bus, std::uint64_t id);

  [[nodiscard]] std::shared_ptr<const HandlerList> handlers() const;
  [[nodiscard]] EventMask union_mask() const;
  // Whether any handler wants events of this kind index (0 to 127).
  [[nodiscard]] bool wants(unsigned kind) const;

 private:
  mutable std::shared_mutex lock_;
  std::shared_ptr<const HandlerList> handlers_ = std::make_shared<const HandlerList>();
  EventMask union_;
  std::uint64_t next_id_ = 1;
};

}  // namespace orvalis::client
