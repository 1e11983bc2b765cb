// Statement text helpers: placeholder lists for IN predicates and multi-row VALUES, and cutting a list of
// keys into consecutive chunks. Every value stays a bound parameter; only the number of "?" varies.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace orvalis::sqlite_storage::sql {

// "?, ?, ?" for n = 3; empty for 0.
[[nodiscard]] std::string placeholders(std::size_t n);

// "<column> IN (?, ?)" for n = 2, or the always-false "1=0" for an empty list.
[[nodiscard]] std::string in_list(std::string_view column, std::size_t n);

// "(?, ?), (?, ?)" for 2 rows of 2 columns.
[[nodiscard]] std::string values_rows(std::size_t rows, std::size_t columns);

// Calls f(chunk) for consecutive chunks of at most `size` items, in order; stops at the first call that
// answers false-like (an unexpected std::expected), which it returns; otherwise returns the last answer.
template <typename T, typename F>
auto for_each_chunk(std::span<T> items, std::size_t size, F&& f) -> decltype(f(items)) {
  decltype(f(items)) last{};
  for (std::size_t at = 0; at < items.size(); at += size) {
    last = f(items.subspan(at, std::min(size, items.size() - at)));
    if (!last) return last;
  }
  return last;
}

}  // namespace orvalis::sqlite_storage::sql
