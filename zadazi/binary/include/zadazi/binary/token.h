// Token dictionaries of the binary stanza format: the single-byte table (indices 1 to 235) and four
// double-byte dictionaries of 256 words, a reverse look-up that allocates nothing, and two interning
// services (static texts for tokens; the known protocol words that logs may show in clear).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "zadazi/base/small_string.h"

namespace zadazi::binary {

struct Token {
  // 0: the single-byte table; 1 to 4: dictionaries 0 to 3.
  std::uint8_t list = 0;
  std::uint8_t index = 0;

  bool is_single_byte() const noexcept { return list == 0; }
  std::uint8_t dictionary() const noexcept { return static_cast<std::uint8_t>(list - 1); }
  friend bool operator==(const Token&, const Token&) = default;
};

inline constexpr std::size_t kMaxTokenLength = 48;

// The token of a text of 1 to 48 bytes; other lengths are never tokens and are not looked up.
[[nodiscard]] std::optional<Token> token_index_lookup(std::string_view text) noexcept;

// Word of the single-byte table (empty for index 0 and indices above 235).
std::string_view single_byte_token(std::uint8_t index) noexcept;
// Word of dictionary 0 to 3 (empty for another dictionary number).
std::string_view dictionary_token(std::uint8_t dictionary, std::uint8_t index) noexcept;

// A token's static text (no allocation), or an owned copy of any other text.
base::SmallString intern_token_str(std::string_view text);
// The static text of a token or of one of the known error and stream-condition words; else nothing.
[[nodiscard]] std::optional<std::string_view> intern_known_string(std::string_view text) noexcept;

// Shape of the reverse look-up table, for checks that the lists are exact.
struct TokenTableStats {
  std::size_t slots = 0;
  std::size_t used_slots = 0;
  std::size_t long_words = 0;
  std::size_t pool_bytes = 0;
  std::size_t max_probe_distance = 0;
};
TokenTableStats token_table_stats() noexcept;

}  // namespace zadazi::binary
