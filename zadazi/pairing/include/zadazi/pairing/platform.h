// What kind of companion this client tells the phone it is: the operating system named by a free-text OS
// name, and the client type (and its QR character) derived from the device properties' platform type.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zadazi::pairing {

enum class OsPlatform : std::uint8_t { Windows = 0, Mac = 1, Linux = 2, Android = 3, Ios = 4 };
std::string_view display_name(OsPlatform platform) noexcept;  // "Windows", "Mac OS", "Linux", "Android", "iOS"

[[nodiscard]] std::optional<OsPlatform> platform_from_os_name(std::string_view os_name);

struct CompanionClientType {
  std::uint8_t index = 8;  // 0 to 8
  std::string_view display_name() const noexcept;
  friend bool operator==(const CompanionClientType&, const CompanionClientType&) = default;
};

// By the platform-type table; a type outside -1 to 30 gives index 8 (the catch-all entry).
[[nodiscard]] CompanionClientType companion_client_type(std::int32_t platform_type) noexcept;
// The decimal digit of index plus one.
[[nodiscard]] char companion_client_type_char(std::int32_t platform_type) noexcept;

}  // namespace zadazi::pairing
