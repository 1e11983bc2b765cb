#include "zadazi/store/ab_props.h"

#include <algorithm>
#include <charconv>

namespace zadazi::store {
namespace {

bool equals_ascii_nocase(std::string_view text, std::string_view lower) noexcept {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<std::int64_t> parse_ab_prop_int(std::string_view text) noexcept {
  // One optional sign, then digits only; from_chars alone would take neither a plus nor stop a second sign.
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool ab_prop_text_enabled(std::string_view text) noexcept {
  return text == "1" || equals_ascii_nocase(text, "true") || equals_ascii_nocase(text, "enabled");
}

runtime::Task<std::optional<std::string>> AbProps::get_value(std::int32_t code) {
  auto shared = co_await lock_.read();
  auto it = values_.find(code);
  if (it == values_.end()) co_return std::nullopt;
  co_return it->second;
}

runtime::Task<void> AbProps::add_tracked_codes(std::vector<std::int32_t> codes) {
  auto exclusive = co_await lock_.write();
  for (const auto code : codes)
    if (std::find(extra_codes_.begin(), extra_codes_.end(), code) == extra_codes_.end()) extra_codes_.push_back(code);
}

runtime::Task<bool> AbProps::tracks_extra(std::int32_t code) {
  auto shared = co_await lock_.read();
  co_return std::find(extra_codes_.begin(), extra_codes_.end(), code) != extra_codes_.end();
}

runtime::Task<std::vector<std::int32_t>> AbProps::extra_codes() {
  auto shared = co_await lock_.read();
  co_return extra_codes_;
}

runtime::Task<std::int64_t> AbProps::get_int(std::int32_t code, std::optional<std::int64_t> default_value) {
  const std::int64_t fallback = default_value.value_or(0);
  std::optional<std::int64_t> parsed;
  {
    auto shared = co_await lock_.read();
    auto it = values_.find(code);
    if (it == values_.end()) co_return fallback;
    parsed = parse_ab_prop_int(it->second);
  }
  co_return parsed.value_or(fallback);
}

runtime::Task<std::optional<bool>> AbProps::is_enabled(std::int32_t code) {
  auto shared = co_await lock_.read();
  auto it = values_.find(code);
  if (it == values_.end()) co_return std::nullopt;
  co_return ab_prop_text_enabled(it->second);
}

runtime::Task<void> AbProps::set_values(std::vector<std::pair<std::int32_t, std::string>> values) {
  auto exclusive = co_await lock_.write();
  for (auto& [code, text] : values) values_.insert_or_assign(code, std::move(text));
}

runtime::Task<void> AbProps::replace_all(std::unordered_map<std::int32_t, std::string> values) {
  auto exclusive = co_await lock_.write();
  values_ = std::move(values);
}

runtime::Task<void> AbProps::begin_generation(std::uint64_t generation) {
  auto exclusive = co_await lock_.write();
  generation_ = generation;
  fetched_this_connection_ = false;
}

runtime::Task<bool> AbProps::fetched_this_connection() {
  auto shared = co_await lock_.read();
  co_return fetched_this_connection_;
}

runtime::Task<std::optional<std::unordered_map<std::int32_t, std::string>>> AbProps::apply_answer(
    std::uint64_t generation, bool full, std::vector<std::pair<std::int32_t, std::string>> pairs,
    std::function<bool(std::int32_t)> built_in) {
  auto exclusive = co_await lock_.write();
  if (generation != generation_) co_return std::nullopt;
  if (full) values_.clear();
  for (auto& [code, text] : pairs) {
    const bool tracked =
        (built_in && built_in(code)) || std::find(extra_codes_.begin(), extra_codes_.end(), code) != extra_codes_.end();
    if (tracked) values_.insert_or_assign(code, std::move(text));
  }
  if (full) has_full_set_.store(true, std::memory_order_release);
  fetched_this_connection_ = true;
  co_return values_;
}

}  // namespace zadazi::store
