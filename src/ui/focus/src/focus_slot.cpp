#include <algorithm>

#include "velmora/ui/focus.h"

namespace velmora::ui {

std::uint64_t FocusSlot::significant_payload() const {
  switch (tag) {
    case 5:
    case 6:
      return payload;
    case 10:
      return static_cast<std::uint32_t>(payload);
    case 17:
    case 37:
      return static_cast<std::uint8_t>(payload);
    default:
      return 0;
  }
}

std::strong_ordering operator<=>(const FocusSlot& a, const FocusSlot& b) {
  if (auto c = a.tag <=> b.tag; c != 0) return c;
  return a.significant_payload() <=> b.significant_payload();
}

std::optional<platform::gui::Id> next_focus_slot(std::span<const TabEntry> entries, const TabRequest& request) {
  const auto n = static_cast<std::int64_t>(entries.size());
  if (n == 0 || request.kind == TabRequest::Kind::None) return std::nullopt;
  const std::int64_t k = request.step;
  std::int64_t index = 0;
  if (request.kind == TabRequest::Kind::NoCurrentSlot) {
    index = k >= 0 ? k - 1 : n + k;
  } else {
    auto same = std::find_if(entries.begin(), entries.end(), [&](const TabEntry& e) { return e.slot == request.slot; });
    if (same != entries.end()) {
      index = (same - entries.begin()) + k;
    } else {
      // The slot is gone (its row scrolled away): step from where it would sit in slot order.
      auto by_slot = [](const TabEntry& e, const FocusSlot& s) { return e.slot < s; };
      auto slot_before = [](const FocusSlot& s, const TabEntry& e) { return s < e.slot; };
      if (k < 0) {
        index = (std::lower_bound(entries.begin(), entries.end(), request.slot, by_slot) - entries.begin()) + k;
      } else {
        index = (std::upper_bound(entries.begin(), entries.end(), request.slot, slot_before) - entries.begin()) - 1 + k;
      }
    }
  }
  index %= n;
  if (index < 0) index += n;
  return entries[static_cast<std::size_t>(index)].widget;
}

}  // namespace velmora::ui
