#include "zadazi/types/protocol_routines.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace zadazi::types {
namespace {

constexpr std::array<std::string_view, 9> kPrivacyWireNames = {
    "last", "online", "profile", "status", "groupadd", "readreceipts", "calladd", "messages", "defense"};

constexpr std::array<std::int32_t, 25> kTrackedAbProps = {865,   909,   996,   997,   3234,  4746,  4991,  9435,  9666,
                                                          10518, 11261, 11262, 14303, 15313, 15491, 16329, 17731, 18405,
                                                          18406, 18786, 20798, 24941, 25034, 30084, 31113};
static_assert(std::is_sorted(kTrackedAbProps.begin(), kTrackedAbProps.end()));

constexpr std::uint8_t kList8 = 248;
constexpr std::uint8_t kList16 = 249;

}  // namespace

std::expected<void, binary::BinaryError> write_list_header(std::vector<std::uint8_t>& out, std::size_t count) {
  if (count == 0) {
    out.push_back(0);
  } else if (count <= 255) {
    out.push_back(kList8);
    out.push_back(static_cast<std::uint8_t>(count));
  } else if (count <= 65535) {
    out.push_back(kList16);
    out.push_back(static_cast<std::uint8_t>(count >> 8));
    out.push_back(static_cast<std::uint8_t>(count));
  } else {
    return std::unexpected(binary::BinaryError::invalid_node());
  }
  return {};
}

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

PrivacyCategory privacy_category_from_wire(std::string_view text) {
  for (std::size_t i = 0; i < kPrivacyWireNames.size(); ++i) {
    if (kPrivacyWireNames[i] == text) return static_cast<PrivacyCategoryName>(i);
  }
  return std::string(text);
}

std::string_view privacy_category_wire_name(PrivacyCategoryName name) noexcept {
  return kPrivacyWireNames[static_cast<std::size_t>(name)];
}

const PrivacySetting* find_privacy_setting(std::span<const PrivacySetting> settings,
                                           const PrivacyCategory& category) noexcept {
  for (const auto& s : settings) {
    if (s.category == category) return &s;
  }
  return nullptr;
}

bool is_tracked_ab_prop(std::int32_t code) noexcept {
  return std::binary_search(kTrackedAbProps.begin(), kTrackedAbProps.end(), code);
}

}  // namespace zadazi::types
