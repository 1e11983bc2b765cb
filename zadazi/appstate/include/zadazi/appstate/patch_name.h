// WAPatchName: the app-state collections. The collection name is the wire and stored form; the debug
// name is what logs print. Any text that is not exactly one of the five names reads as Unknown.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zadazi::appstate {

enum class WAPatchName : std::uint8_t {
  CriticalBlock,
  CriticalUnblockLow,
  Regular,
  RegularHigh,
  RegularLow,
  Unknown,
};

// Byte-for-byte match of the whole text; no case folding.
[[nodiscard]] WAPatchName patch_name_from_name(std::string_view name) noexcept;
// "critical_block", ...; none for Unknown.
[[nodiscard]] std::optional<std::string_view> collection_name(WAPatchName name) noexcept;
// "CriticalBlock", ...
[[nodiscard]] std::string_view debug_name(WAPatchName name) noexcept;

}  // namespace zadazi::appstate
