#include <algorithm>

#include "internal/rows.h"
#include "internal/support.h"
#include "velmora/archive/archive.h"

namespace velmora::archive {

using archive_internal::lift;

using archive_internal::kPageColumns;
using archive_internal::kSingleColumns;
using archive_internal::map_message_row;
using archive_internal::RowShape;

namespace {

constexpr std::int64_t kMaxOrder = 9223372036854775807LL;

// Rows strictly before the cursor in conversation order (?1 chat, ?2 cursor time, ?3 cursor id).
constexpr std::string_view kBeforeCursor =
    "(timestamp < ?2 OR (timestamp = ?2 AND (COALESCE(history_order, 9223372036854775807), rowid) < "
    "(SELECT COALESCE(history_order, 9223372036854775807), rowid FROM messages WHERE chat = ?1 AND id = ?3)))";

Result<std::vector<StoredMessage>> collect_page(sql::Statement& stmt, std::string_view chat) {
  std::vector<StoredMessage> out;
  out.reserve(4);
  for (;;) {
    auto more = stmt.step();
    if (!more) return std::unexpected(std::move(more).error());
    if (!*more) return out;
    auto m = map_message_row(stmt.row(), RowShape::Page, chat);
    if (!m) return std::unexpected(std::move(m).error());
    out.push_back(std::move(*m));
  }
}

}  // namespace

Result<std::optional<StoredMessage>> Archive::message(std::string_view chat, std::string_view id) {
  auto stmt = conn_.prepare("SELECT " + std::string(kSingleColumns) + " FROM messages WHERE chat = ?1 AND id = ?2");
  if (!stmt) return std::unexpected(std::move(stmt).error());
  stmt->bind_text(chat).bind_text(id);
  return lift(stmt->first([&](const sql::Row& r) { return map_message_row(r, RowShape::Single, chat, id); }));
}

Result<std::vector<StoredMessage>> Archive::messages_before(std::string_view chat,
                                                            const std::optional<MessageCursor>& cursor,
                                                            std::int64_t limit) {
  auto stmt = conn_.prepare("SELECT " + std::string(kPageColumns) + " FROM messages WHERE chat = ?1 AND " +
                            std::string(kBeforeCursor) +
                            " ORDER BY timestamp DESC, COALESCE(history_order, 9223372036854775807) DESC, rowid DESC "
                            "LIMIT ?4");
  if (!stmt) return std::unexpected(std::move(stmt).error());
  stmt->bind_text(chat);
  if (cursor) {
    stmt->bind_i64(cursor->timestamp).bind_text(cursor->id);
  } else {
    stmt->bind_i64(kMaxOrder).bind_text("");
  }
  stmt->bind_i64(limit);
  auto page = collect_page(*stmt, chat);
  if (page) std::reverse(page->begin(), page->end());
  return page;
}

Result<std::vector<StoredMessage>> Archive::messages_between(std::string_view chat, std::int64_t since,
                                                             const MessageCursor& cursor, std::int64_t limit) {
  // The same before-cursor test with the cursor in ?3 and ?4; written out so the parameters stay in order.
  auto stmt =
      conn_.prepare("SELECT " + std::string(kPageColumns) +
                    " FROM messages WHERE chat = ?1 AND timestamp >= ?2 AND (timestamp < ?3 OR (timestamp = ?3 AND "
                    "(COALESCE(history_order, 9223372036854775807), rowid) < (SELECT COALESCE(history_order, "
                    "9223372036854775807), rowid FROM messages WHERE chat = ?1 AND id = ?4))) ORDER BY timestamp, "
                    "COALESCE(history_order, 9223372036854775807), rowid LIMIT ?5");
  if (!stmt) return std::unexpected(std::move(stmt).error());
  stmt->bind_text(chat).bind_i64(since).bind_i64(cursor.timestamp).bind_text(cursor.id).bind_i64(limit);
  return collect_page(*stmt, chat);
}

Result<std::optional<StoredMessage>> Archive::first_message(std::string_view chat) {
  auto stmt = conn_.prepare(
      "SELECT id FROM messages WHERE chat = ?1 AND id NOT LIKE 'velmora-call-%' AND id NOT LIKE 'velmora-timer-%' "
      "ORDER BY timestamp, COALESCE(history_order, 9223372036854775807), rowid LIMIT 1");
  if (!stmt) return std::unexpected(std::move(stmt).error());
  stmt->bind_text(chat);
  auto id = stmt->first([](const sql::Row& r) { return archive_internal::strict_text(r, 0); });
  if (!id) return std::unexpected(std::move(id).error());
  if (!*id) return std::optional<StoredMessage>();
  return message(chat, **id);
}

Result<std::optional<std::string>> Archive::latest_message_id_from(std::string_view chat, std::string_view sender) {
  auto stmt = conn_.prepare(
      "SELECT id FROM messages WHERE chat = ?1 AND sender = ?2 ORDER BY timestamp DESC, COALESCE(history_order, "
      "9223372036854775807) DESC, rowid DESC LIMIT 1");
  if (!stmt) return std::unexpected(std::move(stmt).error());
  stmt->bind_text(chat).bind_text(sender);
  return lift(stmt->first([](const sql::Row& r) { return archive_internal::strict_text(r, 0); }));
}

Result<std::optional<std::vector<std::uint8_t>>> Archive::raw_message(std::string_view chat, std::string_view id) {
  auto stmt = conn_.prepare("SELECT raw FROM messages WHERE chat = ?1 AND id = ?2");
  if (!stmt) return std::unexpected(std::move(stmt).error());
  stmt->bind_text(chat).bind_text(id);
  auto raw = stmt->first([](const sql::Row& r) { return archive_internal::strict_opt_blob(r, 0); });
  if (!raw) return std::unexpected(std::move(raw).error());
  if (!*raw) return std::optional<std::vector<std::uint8_t>>();
  return std::move(**raw);
}

Result<std::vector<std::filesystem::path>> Archive::media_files(std::string_view condition, const Binder& bind) {
  const std::string c(condition);
  auto stmt =
      conn_.prepare("SELECT file FROM (SELECT json_extract(m.content, '$.media.path') AS file FROM messages m WHERE " +
                    c + " UNION ALL SELECT json_extract(m.content, '$.card.image.path') FROM messages m WHERE " + c +
                    " UNION ALL SELECT json_extract(m.content, '$.motion.path') FROM messages m WHERE " + c +
                    " UNION ALL SELECT json_extract(c.value, '$.image.path') FROM messages m, json_each(m.content, "
                    "'$.card.carousel') c WHERE " +
                    c + ") WHERE file IS NOT NULL");
  if (!stmt) return std::unexpected(std::move(stmt).error());
  if (bind) bind(*stmt);
  return lift(stmt->collect([](const sql::Row& r) -> std::expected<std::filesystem::path, sql::Error> {
    auto text = archive_internal::strict_text(r, 0);
    if (!text) return std::unexpected(std::move(text).error());
    return std::filesystem::path(std::move(*text));
  }));
}

}  // namespace velmora::archive
