// The server properties the client keeps in its property map, by code.
#pragma once

#include <cstdint>

namespace orvalis::client {

// Whether the server property with this code is kept in the client's property map.
[[nodiscard]] bool is_tracked_ab_prop(std::int32_t code) noexcept;

}  // namespace orvalis::client
