#include "orvalis/core/client_rules.h"

#include <algorithm>
#include <charconv>

namespace orvalis::client {

unsigned worker_count(unsigned configured, unsigned reported_processors) noexcept {
  constexpr unsigned kMaxWorkers = 8;
  if (configured != 0) return std::min(configured, kMaxWorkers);
  if (reported_processors == 0) return 1;
  return std::min(reported_processors, kMaxWorkers);
}

std::optional<std::int64_t> server_time_offset_ms(std::optional<std::string_view> t, std::int64_t now_ms) noexcept {
  if (!t) return std::nullopt;
  std::string_view digits = *t;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // from_chars takes no sign of its own here, so "+-5" and "--5" are refused.
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  if (negative || value <= 0) return std::nullopt;
  std::int64_t seconds = 0;
  std::int64_t offset = 0;
  if (__builtin_sub_overflow(value, now_ms / 1000, &seconds) || __builtin_mul_overflow(seconds, 1000, &offset)) {
    return std::nullopt;
  }
  return offset;
}

}  // namespace orvalis::client
