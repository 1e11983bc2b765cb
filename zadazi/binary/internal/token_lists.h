// The raw word lists (single-byte table and the four double-byte dictionaries).
#pragma once

#include <array>
#include <string_view>

namespace zadazi::binary_internal {

inline constexpr std::size_t kSingleByteCount = 236;
extern const std::array<std::string_view, kSingleByteCount> kSingleByteTokens;
extern const std::array<std::array<std::string_view, 256>, 4> kDoubleByteTokens;

}  // namespace zadazi::binary_internal
