// Whether the user's locale writes times with a 12-hour clock, read once per process.
#pragma once

#include <string_view>

namespace velmora::state {

// A C-library format ("%I:%M %p") is 12-hour when it has %I, %l, %r or %p; a picture format ("h:mm tt") when
// an unquoted h or K comes before the end.
[[nodiscard]] bool clock_format_is_12_hour(std::string_view format) noexcept;
// The locale's time format (LC_TIME), asked once; a failed query counts as a 24-hour clock.
[[nodiscard]] bool uses_12_hour_clock();

}  // namespace velmora::state
