// The message list's decisions apart from drawing: when to ask for older messages, which message the unread
// target names, when the remembered row heights are pruned, when the view counts as at its end, and the
// list's accessible name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "velmora/archive/records.h"

namespace velmora::ui::conversation {

struct OlderHistoryFlags {
  bool archive_exhausted = false;  // A
  bool loading = false;            // L: a page from the archive is on its way
  bool explicit_only = false;      // X: the phone is asked only when the user reaches the top
  bool explicit_pending = false;   // E
  bool history_complete = false;   // C: the phone has nothing older
};
// Whether to ask for older messages, and then whether the request is an explicit one. `fits`: the content is
// at most 1 point taller than the viewport; `near_top`: the offset is below 80.
[[nodiscard]] std::optional<bool> older_messages_request(bool near_top, bool fits, bool following,
                                                         const OlderHistoryFlags& flags);

// The n-th newest message from someone else that is neither a call entry nor a timer notice (the newest one
// for n <= 1); none when fewer exist.
[[nodiscard]] std::optional<std::size_t> unread_target_index(std::span<const archive::StoredMessage> messages,
                                                             std::uint32_t n);

// Keeps only the entries of loaded messages once the map holds more than 2 x messages + 64; says whether it
// pruned.
template <class Height>
bool prune_row_heights(std::unordered_map<std::string, Height>& heights,
                       std::span<const archive::StoredMessage> messages) {
  if (heights.size() <= 2 * messages.size() + 64) return false;
  std::unordered_map<std::string, Height> kept;
  kept.reserve(messages.size());
  for (const auto& m : messages)
    if (auto it = heights.find(m.id); it != heights.end()) kept.emplace(m.id, it->second);
  heights = std::move(kept);
  return true;
}

// The viewport's bottom is within 24 points of the content's end.
[[nodiscard]] constexpr bool list_at_end(float offset, float viewport, float content) {
  return offset + viewport >= content - 24;
}

// "Messages in {name}" for a group, "Messages with {name}" otherwise.
[[nodiscard]] std::string message_list_description(std::string_view title, bool is_group);

}  // namespace velmora::ui::conversation
