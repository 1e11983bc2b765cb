#include "orvalis/core/termination_reason.h"

#include <charconv>

namespace orvalis::client {

std::optional<std::uint64_t> parse_unsigned_attr(std::optional<std::string_view> text) noexcept {
  if (!text) return std::nullopt;
  std::string_view t = *text;
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

}  // namespace orvalis::client
