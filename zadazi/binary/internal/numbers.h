// Decimal readers shared by the address parser, the codec and the attribute reader.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string_view>

#include "zadazi/binary/jid.h"

namespace zadazi::binary_internal {

using binary::IntErrorKind;

// Optional "+", then one or more decimal digits, value at most `max`.
template <class T>
std::expected<T, IntErrorKind> read_unsigned(std::string_view text, T max = std::numeric_limits<T>::max()) noexcept {
  if (text.empty()) return std::unexpected(IntErrorKind::Empty);
  std::size_t i = 0;
  if (text[0] == '+') i = 1;
  if (i == text.size()) return std::unexpected(IntErrorKind::InvalidDigit);
  T value = 0;
  // Left to right; the first problem met decides the error.
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return std::unexpected(IntErrorKind::InvalidDigit);
    T d = static_cast<T>(c - '0');
    if (value > (max - d) / 10) return std::unexpected(IntErrorKind::PosOverflow);
    value = static_cast<T>(value * 10 + d);
  }
  return value;
}

inline std::expected<std::uint16_t, IntErrorKind> read_strict_u16(std::string_view text) noexcept {
  return read_unsigned<std::uint16_t>(text);
}
inline std::optional<std::uint16_t> read_lenient_u16(std::string_view text) noexcept {
  auto r = read_unsigned<std::uint16_t>(text);
  return r ? std::optional<std::uint16_t>(*r) : std::nullopt;
}

// Optional "+" or "-", then one or more decimal digits, within the signed 64-bit range.
inline std::expected<std::int64_t, IntErrorKind> read_i64(std::string_view text) noexcept {
  if (text.empty()) return std::unexpected(IntErrorKind::Empty);
  bool negative = text[0] == '-';
  std::size_t i = (text[0] == '+' || text[0] == '-') ? 1 : 0;
  if (i == text.size()) return std::unexpected(IntErrorKind::InvalidDigit);
  // Only one sign: a second one is a bad digit, whatever follows it.
  if (text[i] == '+') return std::unexpected(IntErrorKind::InvalidDigit);
  std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  auto magnitude = read_unsigned<std::uint64_t>(text.substr(i), limit);
  if (!magnitude) {
    if (magnitude.error() == IntErrorKind::PosOverflow && negative) return std::unexpected(IntErrorKind::NegOverflow);
    return std::unexpected(magnitude.error());
  }
  if (negative) return static_cast<std::int64_t>(0 - *magnitude);
  return static_cast<std::int64_t>(*magnitude);
}

}  // namespace zadazi::binary_internal
