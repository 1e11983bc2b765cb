// The bytes fields of the identity records are strings; the checks read them as bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace zadazi::pairing {

inline std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace zadazi::pairing
