// The protocol sections of a USync query and the wire name each is written as.
#pragma once

#include <cstdint>
#include <ostream>
#include <string_view>

namespace zadazi::iq {

enum class UsyncProtocolKind : std::uint8_t {
  Feature,
  Devices,
  Contact,
  Picture,
  Status,
  Business,
  DisappearingMode,
  Lid,
  Bot,
  Username,
  TextStatus,
};

[[nodiscard]] std::string_view wire_name(UsyncProtocolKind p) noexcept;

inline std::ostream& operator<<(std::ostream& os, UsyncProtocolKind p) { return os << wire_name(p); }

}  // namespace zadazi::iq
