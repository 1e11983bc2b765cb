// Helpers of the wiping tests, shared with the engine's: recognisable key bytes, a search for what is left
// of them in memory, and the bytes an object leaves behind in storage of ours once it is destroyed.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace zadazi::test_wipe {

inline std::array<std::uint8_t, 32> pattern(std::uint8_t seed) {
  std::array<std::uint8_t, 32> p;
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(seed + 13 * i + 1);
  return p;
}

// Whether any 8 consecutive bytes of `key` still appear in `storage`.
inline bool contains_fragment(std::span<const std::uint8_t> storage, std::span<const std::uint8_t> key) {
  for (std::size_t at = 0; at + 8 <= key.size(); at += 8) {
    const auto frag = key.subspan(at, 8);
    if (std::search(storage.begin(), storage.end(), frag.begin(), frag.end()) != storage.end()) return true;
  }
  return false;
}

// Builds T in storage we own, destroys it, and hands back what the storage holds afterwards.
template <typename T, typename Make>
std::vector<std::uint8_t> storage_after_destroy(Make make, std::span<const std::uint8_t> secret) {
  alignas(T) std::array<std::uint8_t, sizeof(T)> storage{};
  T* obj = make(storage.data());
  EXPECT_TRUE(contains_fragment(storage, secret)) << "secret not held in the object itself";
  obj->~T();
  return {storage.begin(), storage.end()};
}

}  // namespace zadazi::test_wipe
