#include <algorithm>

#include "internal/rows.h"
#include "internal/support.h"
#include "velmora/archive/archive.h"

namespace velmora::archive {

using archive_internal::lift;
using archive_internal::strict_i64;
using archive_internal::strict_text;

namespace {

constexpr std::size_t kMaxPins = 3;

}  // namespace

Result<bool> Archive::upsert_message_pin(std::string_view chat, std::string_view id, bool pinned,
                                         std::int64_t pinned_at, std::int64_t expires_at, bool by_me,
                                         std::string_view sender) {
  if (pinned) {
    TRY_ASSIGN(removed, is_removed(chat, id));
    if (removed) return false;
    TRY_ASSIGN(m, message(chat, id));
    if (m && std::holds_alternative<content::kind::Revoked>(m->content)) return false;
  }
  auto stmt = conn_.prepare(
      "INSERT INTO message_pins (chat, id, pinned, pinned_at, expires_at, by_me, sender) VALUES (?1, ?2, ?3, ?4, "
      "?5, ?6, ?7) ON CONFLICT(chat, id) DO UPDATE SET pinned = excluded.pinned, pinned_at = excluded.pinned_at, "
      "expires_at = excluded.expires_at, by_me = excluded.by_me, sender = excluded.sender WHERE excluded.pinned_at "
      ">= message_pins.pinned_at");
  if (!stmt) return std::unexpected(std::move(stmt).error());
  stmt->bind_text(chat)
      .bind_text(id)
      .bind_bool(pinned)
      .bind_i64(pinned_at)
      .bind_i64(expires_at)
      .bind_bool(by_me)
      .bind_text(sender);
  auto n = stmt->execute();
  if (!n) return std::unexpected(std::move(n).error());
  return *n > 0;
}

Result<std::vector<std::string>> Archive::active_pin_ids(std::string_view chat, std::int64_t now) {
  std::vector<std::string> candidates;
  {
    auto stmt = conn_.prepare(
        "SELECT id FROM message_pins WHERE chat = ?1 AND pinned = 1 AND expires_at > ?2 ORDER BY pinned_at DESC, "
        "rowid DESC");
    if (!stmt) return std::unexpected(std::move(stmt).error());
    stmt->bind_text(chat).bind_i64(now);
    TRY_ASSIGN(ids, lift(stmt->collect([](const sql::Row& r) { return strict_text(r, 0); })));
    candidates = std::move(ids);
  }
  std::vector<std::string> active;
  for (auto& id : candidates) {
    if (active.size() == kMaxPins) break;
    TRY_ASSIGN(removed, is_removed(chat, id));
    if (removed) continue;
    TRY_ASSIGN(m, message(chat, id));
    if (m && std::holds_alternative<content::kind::Revoked>(m->content)) continue;
    active.push_back(std::move(id));
  }
  return active;
}

Result<bool> Archive::pin_limit_reached(std::string_view chat, std::int64_t now, std::string_view id) {
  TRY_ASSIGN(active, active_pin_ids(chat, now));
  return active.size() == kMaxPins && std::ranges::find(active, id) == active.end();
}

Result<std::vector<PinnedMessageRow>> Archive::pinned_messages(std::string_view chat, std::int64_t now) {
  auto stmt = conn_.prepare(
      "SELECT p.chat, p.id, p.pinned_at, p.expires_at, m.content, m.from_me, m.timestamp, p.by_me, p.sender FROM "
      "message_pins p JOIN messages m ON m.chat = p.chat AND m.id = p.id WHERE p.chat = ?1 AND p.pinned = 1 AND "
      "p.expires_at > ?2 ORDER BY p.pinned_at DESC, p.rowid DESC LIMIT ?3");
  if (!stmt) return std::unexpected(std::move(stmt).error());
  stmt->bind_text(chat).bind_i64(now).bind_i64(static_cast<std::int64_t>(kMaxPins));
  return lift(stmt->collect([](const sql::Row& r) -> archive_internal::SqlResult<PinnedMessageRow> {
    PinnedMessageRow row;
    auto pin_chat = strict_text(r, 0);
    if (!pin_chat) return std::unexpected(std::move(pin_chat).error());
    auto pin_id = strict_text(r, 1);
    if (!pin_id) return std::unexpected(std::move(pin_id).error());
    auto pinned_at = strict_i64(r, 2);
    if (!pinned_at) return std::unexpected(std::move(pinned_at).error());
    auto expires_at = strict_i64(r, 3);
    if (!expires_at) return std::unexpected(std::move(expires_at).error());
    auto content_text = strict_text(r, 4);
    if (!content_text) return std::unexpected(std::move(content_text).error());
    auto from_me = strict_i64(r, 5);
    if (!from_me) return std::unexpected(std::move(from_me).error());
    auto timestamp = strict_i64(r, 6);
    if (!timestamp) return std::unexpected(std::move(timestamp).error());
    auto by_me = strict_i64(r, 7);
    if (!by_me) return std::unexpected(std::move(by_me).error());
    auto sender = strict_text(r, 8);
    if (!sender) return std::unexpected(std::move(sender).error());
    auto parsed = content::parse_content_json(*content_text);
    const content::Content c = parsed ? std::move(*parsed) : content::Content{content::kind::Unsupported{"pinned"}};
    row.chat = std::move(*pin_chat);
    row.id = std::move(*pin_id);
    row.pinned_at = *pinned_at;
    row.expires_at = *expires_at;
    row.preview = content_preview_with_caption(c);
    row.from_me = *from_me != 0;
    row.timestamp = *timestamp;
    row.by_me = *by_me != 0;
    row.sender = std::move(*sender);
    return row;
  }));
}

}  // namespace velmora::archive
