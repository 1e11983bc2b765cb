// Byte strings for the tests: hexadecimal, text and counting runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zadazi::messages::test_bytes {

using Bytes = std::vector<std::uint8_t>;

// Two hexadecimal digits a byte; no separators.
inline Bytes hex(std::string_view digits) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(digits.substr(i, 2)), nullptr, 16)));
  return out;
}
inline Bytes text(std::string_view s) { return {s.begin(), s.end()}; }
// from, from + 1, ... (wrapping).
inline Bytes counting(std::size_t n, std::uint8_t from = 0) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(from + i);
  return out;
}

}  // namespace zadazi::messages::test_bytes
