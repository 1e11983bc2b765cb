// Small rules of the client object that do not need the client itself, kept apart so they are exact.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvalis::client {

// The processing gate's permits: the configured count capped at 8, or the machine's processors (capped at
// 8, and 1 when it reports none) when the configuration says 0.
[[nodiscard]] unsigned worker_count(unsigned configured, unsigned reported_processors) noexcept;

// The server clock minus ours, from the `t` attribute (Unix seconds) of a success stanza read at now_ms.
// Nothing when `t` is absent, not a plain signed decimal, not above 0, or the result would overflow.
[[nodiscard]] std::optional<std::int64_t> server_time_offset_ms(std::optional<std::string_view> t,
                                                                std::int64_t now_ms) noexcept;

}  // namespace orvalis::client
