#include "zadazi/appstate/patch_name.h"

#include <array>

namespace zadazi::appstate {
namespace {

struct Entry {
  std::string_view debug;
  std::string_view collection;
};
constexpr std::array<Entry, 6> kEntries{{
    {"CriticalBlock", "critical_block"},
    {"CriticalUnblockLow", "critical_unblock_low"},
    {"Regular", "regular"},
    {"RegularHigh", "regular_high"},
    {"RegularLow", "regular_low"},
    {"Unknown", {}},
}};

}  // namespace

WAPatchName patch_name_from_name(std::string_view name) noexcept {
  for (std::size_t i = 0; i + 1 < kEntries.size(); ++i) {
    if (kEntries[i].collection == name) return static_cast<WAPatchName>(i);
  }
  return WAPatchName::Unknown;
}

std::optional<std::string_view> collection_name(WAPatchName name) noexcept {
  if (name == WAPatchName::Unknown) return std::nullopt;
  return kEntries[static_cast<std::size_t>(name)].collection;
}

std::string_view debug_name(WAPatchName name) noexcept { return kEntries[static_cast<std::size_t>(name)].debug; }

}  // namespace zadazi::appstate
