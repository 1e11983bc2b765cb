// Shared helpers of the curve tests: hex, seeded random bytes, and fixed-length conversions.
#pragma once

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/tests/hex.h"

namespace zadazi::libsignal::curve::testing_util {

using test_hex::from_hex;
using test_hex::to_hex;

template <std::size_t N>
std::array<std::uint8_t, N> hex_array(std::string_view hex) {
  const auto v = from_hex(hex);
  std::array<std::uint8_t, N> a{};
  for (std::size_t i = 0; i < N && i < v.size(); ++i) a[i] = v[i];
  return a;
}

template <std::size_t N>
std::array<std::uint8_t, N> random_array(std::mt19937_64& rng) {
  std::array<std::uint8_t, N> a;
  for (auto& b : a) b = static_cast<std::uint8_t>(rng());
  return a;
}

template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t byte) {
  std::array<std::uint8_t, N> a;
  a.fill(byte);
  return a;
}

}  // namespace zadazi::libsignal::curve::testing_util
