// The server's experiment and configuration properties as last received, by config code, in memory only
// (refilled after each login). Readers share the lock for one lookup; the fetch replaces values under the
// exclusive side, so a reader sees a code's old or new value, never a torn one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zadazi/runtime/runtime.h"
#include "zadazi/runtime/semaphore.h"

namespace zadazi::store {

// A signed decimal 64-bit integer: an optional sign, then one or more digits and nothing else.
[[nodiscard]] std::optional<std::int64_t> parse_ab_prop_int(std::string_view text) noexcept;
// "1", or "true" / "enabled" in any ASCII letter case.
[[nodiscard]] bool ab_prop_text_enabled(std::string_view text) noexcept;

class AbProps {
 public:
  // A copy of the stored text.
  [[nodiscard]] runtime::Task<std::optional<std::string>> get_value(std::int32_t code);
  // The default (0 when none is given) when the code is absent or its text is not an integer.
  [[nodiscard]] runtime::Task<std::int64_t> get_int(std::int32_t code,
                                                    std::optional<std::int64_t> default_value = std::nullopt);
  // None when the code is absent: each caller applies its own default.
  [[nodiscard]] runtime::Task<std::optional<bool>> is_enabled(std::int32_t code);

  // Codes the client keeps besides its built-in ones, added once when it is built; a code given twice is
  // kept once.
  [[nodiscard]] runtime::Task<void> add_tracked_codes(std::vector<std::int32_t> codes);
  [[nodiscard]] runtime::Task<bool> tracks_extra(std::int32_t code);
  [[nodiscard]] runtime::Task<std::vector<std::int32_t>> extra_codes();

  // The fetch's writes: a delta sets the given codes; a full answer replaces the whole set.
  [[nodiscard]] runtime::Task<void> set_values(std::vector<std::pair<std::int32_t, std::string>> values);
  [[nodiscard]] runtime::Task<void> replace_all(std::unordered_map<std::int32_t, std::string> values);

 private:
  runtime::AsyncRwLock lock_;
  std::unordered_map<std::int32_t, std::string> values_;
  std::vector<std::int32_t> extra_codes_;  // in the order added
};

}  // namespace zadazi::store
