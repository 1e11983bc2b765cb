#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace tandrel::log_internal {

// "YYYY-MM-DDTHH:MM:SSZ", the fraction cut off.
void append_utc_seconds(std::chrono::system_clock::time_point t, std::string& out);
// The same with the fraction in 100 ns steps, trailing zeros dropped and none when it is zero.
void append_utc_precise(std::chrono::system_clock::time_point t, std::string& out);

}  // namespace tandrel::log_internal
