#include "velmora/ui/conversation/list_rules.h"

namespace velmora::ui::conversation {

std::optional<bool> older_messages_request(bool near_top, bool fits, bool following, const OlderHistoryFlags& f) {
  // From the archive while it has more; then from the phone, unless it has nothing older.
  const bool a = f.archive_exhausted;
  const auto unless_blocked = [&](bool explicit_request) -> std::optional<bool> {
    if (a ? f.history_complete : f.loading) return std::nullopt;
    return explicit_request;
  };
  if (fits) {
    if (f.explicit_only && a) return std::nullopt;
    return unless_blocked(false);
  }
  if (!near_top) return std::nullopt;
  if (!f.explicit_only) return unless_blocked(!following);
  if (following) {
    if (a) return std::nullopt;
    return unless_blocked(false);
  }
  if (a && f.explicit_pending) return std::nullopt;
  return unless_blocked(true);
}

std::optional<std::size_t> unread_target_index(std::span<const archive::StoredMessage> messages, std::uint32_t n) {
  const std::uint32_t wanted = n <= 1 ? 1 : n;
  std::uint32_t seen = 0;
  for (std::size_t i = messages.size(); i-- > 0;) {
    const auto& m = messages[i];
    if (m.from_me || m.id.starts_with("velmora-call-") || m.id.starts_with("velmora-timer-")) continue;
    if (++seen == wanted) return i;
  }
  return std::nullopt;
}

std::string message_list_description(std::string_view title, bool is_group) {
  return (is_group ? "Messages in " : "Messages with ") + std::string(title);
}

}  // namespace velmora::ui::conversation
