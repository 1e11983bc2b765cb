// The server's experiment and configuration properties as last received, by config code, in memory only
// (refilled after each login). Readers share the lock for one lookup; the fetch replaces values under the
// exclusive side, so a reader sees a code's old or new value, never a torn one.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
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

  // Serialises fetches: their callers hold it around one fetch.
  [[nodiscard]] runtime::AsyncMutex& fetch_lock() noexcept { return fetch_lock_; }
  // A full answer has been applied in this run; readable without the lock, only ever set.
  [[nodiscard]] bool has_full_set() const noexcept { return has_full_set_.load(std::memory_order_acquire); }
  // At each login: the values now belong to `generation`, and none has been fetched on it yet.
  [[nodiscard]] runtime::Task<void> begin_generation(std::uint64_t generation);
  [[nodiscard]] runtime::Task<bool> fetched_this_connection();
  // One answer fetched on connection `generation`: none (nothing stored) when a newer login has taken
  // over, else every value after it. A full answer first removes every value; a code that is neither
  // `built_in` nor an extra code is dropped; later pairs for a code win.
  [[nodiscard]] runtime::Task<std::optional<std::unordered_map<std::int32_t, std::string>>> apply_answer(
      std::uint64_t generation, bool full, std::vector<std::pair<std::int32_t, std::string>> pairs,
      std::function<bool(std::int32_t)> built_in);

 private:
  runtime::AsyncRwLock lock_;
  std::unordered_map<std::int32_t, std::string> values_;
  std::vector<std::int32_t> extra_codes_;  // in the order added
  runtime::AsyncMutex fetch_lock_;
  std::uint64_t generation_ = 0;
  bool fetched_this_connection_ = false;
  std::atomic<bool> has_full_set_{false};
};

}  // namespace zadazi::store
