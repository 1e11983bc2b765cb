// The closed vocabularies' look-up: a word's position in its table, matched on its exact bytes. The length
// is compared before any byte, so most words are ruled out by one integer comparison.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace zadazi::iq_internal {

template <class E, std::size_t N>
[[nodiscard]] constexpr std::optional<E> word_index(const std::array<std::string_view, N>& words,
                                                    std::string_view text) noexcept {
  for (std::size_t i = 0; i < N; ++i)
    if (words[i].size() == text.size() && words[i] == text) return static_cast<E>(i);
  return std::nullopt;
}

}  // namespace zadazi::iq_internal
