#include <chrono>

#include "internal/rows.h"
#include "internal/support.h"
#include "velmora/archive/archive.h"

namespace velmora::archive {

using archive_internal::lift;
using archive_internal::strict_i64;
using archive_internal::strict_opt_i64;
using archive_internal::strict_text;

namespace {

constexpr std::int64_t kMax = 9223372036854775807LL;

Result<bool> changed(sql::Connection& conn, std::string_view text, const std::function<void(sql::Statement&)>& bind) {
  auto stmt = conn.prepare(text);
  if (!stmt) return std::unexpected(std::move(stmt).error());
  bind(*stmt);
  auto n = stmt->execute();
  if (!n) return std::unexpected(std::move(n).error());
  return *n > 0;
}

Result<void> apply(sql::Connection& conn, std::string_view text, const std::function<void(sql::Statement&)>& bind) {
  TRY(changed(conn, text, bind));
  return {};
}

template <typename T>
Result<std::vector<T>> pairs_of(sql::Connection& conn, std::string_view text) {
  auto stmt = conn.prepare(text);
  if (!stmt) return std::unexpected(std::move(stmt).error());
  return lift(stmt->collect([](const sql::Row& r) -> archive_internal::SqlResult<T> {
    T out;
    auto id = strict_text(r, 0);
    if (!id) return std::unexpected(std::move(id).error());
    auto v = strict_i64(r, 1);
    if (!v) return std::unexpected(std::move(v).error());
    out.chat = std::move(*id);
    out.value = *v;
    if constexpr (requires { out.last_activity; }) {
      auto last = strict_i64(r, 2);
      if (!last) return std::unexpected(std::move(last).error());
      out.last_activity = *last;
    }
    return out;
  }));
}

}  // namespace

std::int64_t phone_time_to_seconds(std::int64_t t) noexcept {
  if (t > 100'000'000'000LL) return t / 1000;
  if (t < 1) return 0;
  return t;
}

Result<void> Archive::increment_unread(std::string_view id) {
  return apply(conn_, "UPDATE chats SET unread = unread + 1, marked_unread = 0 WHERE id = ?1",
               [&](sql::Statement& s) { s.bind_text(id); });
}

Result<std::optional<std::int64_t>> Archive::read_through(std::string_view id) {
  auto stmt = conn_.prepare("SELECT read_through FROM chats WHERE id = ?1");
  if (!stmt) return std::unexpected(std::move(stmt).error());
  stmt->bind_text(id);
  TRY_ASSIGN(row, lift(stmt->first([](const sql::Row& r) { return strict_opt_i64(r, 0); })));
  if (!row) return std::optional<std::int64_t>();
  return *row;
}

Result<void> Archive::read_through_message(std::string_view id, std::string_view message_id) {
  return apply(conn_,
               "UPDATE chats SET read_through = MAX(COALESCE(read_through, 0), (SELECT timestamp FROM messages WHERE "
               "chat = ?1 AND id = ?2)), unread = MIN(unread, (SELECT COUNT(*) FROM messages m, messages b WHERE "
               "b.chat = ?1 AND b.id = ?2 AND m.chat = ?1 AND m.from_me = 0 AND m.id NOT LIKE 'velmora-timer-%' AND "
               "(m.timestamp > b.timestamp OR (m.timestamp = b.timestamp AND (COALESCE(m.history_order, "
               "9223372036854775807), m.rowid) > (COALESCE(b.history_order, 9223372036854775807), b.rowid))))) WHERE "
               "id = ?1 AND EXISTS (SELECT 1 FROM messages WHERE chat = ?1 AND id = ?2)",
               [&](sql::Statement& s) { s.bind_text(id).bind_text(message_id); });
}

Result<void> Archive::read_through_time(std::string_view id, std::int64_t t) {
  return apply(conn_,
               "UPDATE chats SET read_through = MAX(COALESCE(read_through, 0), ?2), unread = MIN(unread, (SELECT "
               "COUNT(*) FROM messages WHERE chat = ?1 AND from_me = 0 AND id NOT LIKE 'velmora-timer-%' AND timestamp "
               "> MAX(COALESCE(chats.read_through, 0), ?2))) WHERE id = ?1",
               [&](sql::Statement& s) { s.bind_text(id).bind_i64(t); });
}

Result<void> Archive::mark_chat_read(std::string_view id) {
  TRY_ASSIGN(latest, latest_message_time(id, kMax));
  return apply(conn_,
               "UPDATE chats SET unread = 0, marked_unread = 0, pending_unread = NULL, read_through = "
               "MAX(COALESCE(read_through, 0), ?2) WHERE id = ?1",
               [&](sql::Statement& s) { s.bind_text(id).bind_i64(latest.value_or(0)); });
}

Result<void> Archive::queue_read_push(std::string_view id) {
  return apply(conn_, "UPDATE chats SET pending_read = read_through WHERE id = ?1",
               [&](sql::Statement& s) { s.bind_text(id); });
}

Result<std::vector<PendingValue>> Archive::pending_reads() {
  return pairs_of<PendingValue>(conn_, "SELECT id, pending_read FROM chats WHERE pending_read IS NOT NULL");
}

Result<void> Archive::clear_pending_read(std::string_view id, std::int64_t v) {
  return apply(conn_, "UPDATE chats SET pending_read = NULL WHERE id = ?1 AND pending_read <= ?2",
               [&](sql::Statement& s) { s.bind_text(id).bind_i64(v); });
}

Result<bool> Archive::mark_chat_unread(std::string_view id) {
  const auto now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return changed(conn_,
                 "UPDATE chats SET marked_unread = 1, pending_unread = MAX(COALESCE(pending_unread, 0) + 1, ?2) WHERE "
                 "id = ?1 AND unread = 0",
                 [&](sql::Statement& s) { s.bind_text(id).bind_i64(now); });
}

Result<std::vector<PendingUnread>> Archive::pending_unreads() {
  return pairs_of<PendingUnread>(
      conn_, "SELECT id, pending_unread, last_activity FROM chats WHERE pending_unread IS NOT NULL");
}

Result<void> Archive::clear_pending_unread(std::string_view id, std::int64_t v) {
  return apply(conn_, "UPDATE chats SET pending_unread = NULL WHERE id = ?1 AND pending_unread <= ?2",
               [&](sql::Statement& s) { s.bind_text(id).bind_i64(v); });
}

Result<void> Archive::set_marked_unread_synced(std::string_view id, bool flag) {
  return apply(conn_, "UPDATE chats SET marked_unread = ?2, pending_unread = NULL WHERE id = ?1",
               [&](sql::Statement& s) { s.bind_text(id).bind_bool(flag); });
}

Result<void> Archive::set_marked_unread_if_settled(std::string_view id, bool flag) {
  return apply(conn_, "UPDATE chats SET marked_unread = ?2 WHERE id = ?1 AND pending_unread IS NULL",
               [&](sql::Statement& s) { s.bind_text(id).bind_bool(flag); });
}

Result<void> Archive::set_unread_count(std::string_view id, std::uint32_t n) {
  return apply(conn_,
               "UPDATE chats SET unread = ?2, marked_unread = CASE WHEN ?2 > 0 THEN 0 ELSE marked_unread END WHERE id "
               "= ?1",
               [&](sql::Statement& s) { s.bind_text(id).bind_i64(n); });
}

Result<std::uint32_t> Archive::unread_after_read_through(std::string_view id, std::uint32_t n) {
  TRY_ASSIGN(through, read_through(id));
  if (!through) return n;
  auto stmt = conn_.prepare(
      "SELECT COUNT(*) FROM messages WHERE chat = ?1 AND from_me = 0 AND id NOT LIKE 'velmora-timer-%' AND timestamp > "
      "?2");
  if (!stmt) return std::unexpected(std::move(stmt).error());
  stmt->bind_text(id).bind_i64(*through);
  TRY_ASSIGN(count, lift(stmt->first([](const sql::Row& r) { return r.i64(0); })));
  const std::int64_t k = count.value_or(0);
  return static_cast<std::uint32_t>(std::min<std::int64_t>(n, k));
}

Result<std::optional<std::int64_t>> Archive::latest_message_time(std::string_view id, std::int64_t t) {
  auto stmt = conn_.prepare(
      "SELECT MAX(timestamp) FROM messages WHERE chat = ?1 AND id NOT LIKE 'velmora-timer-%' AND timestamp <= ?2");
  if (!stmt) return std::unexpected(std::move(stmt).error());
  stmt->bind_text(id).bind_i64(t);
  TRY_ASSIGN(row, lift(stmt->first([](const sql::Row& r) { return strict_opt_i64(r, 0); })));
  if (!row) return std::optional<std::int64_t>();
  return *row;
}

Result<std::vector<std::pair<std::string, std::string>>> Archive::unread_incoming_ids(std::string_view id,
                                                                                      std::int64_t limit) {
  auto stmt = conn_.prepare(
      "SELECT id, sender FROM messages WHERE chat = ?1 AND from_me = 0 AND id NOT LIKE 'velmora-call-%' AND id NOT "
      "LIKE 'velmora-timer-%' AND timestamp >= COALESCE((SELECT read_through FROM chats WHERE id = ?1), -1) ORDER BY "
      "timestamp DESC, COALESCE(history_order, 9223372036854775807) DESC, rowid DESC LIMIT ?2");
  if (!stmt) return std::unexpected(std::move(stmt).error());
  stmt->bind_text(id).bind_i64(limit);
  return lift(stmt->collect([](const sql::Row& r) -> archive_internal::SqlResult<std::pair<std::string, std::string>> {
    auto mid = strict_text(r, 0);
    if (!mid) return std::unexpected(std::move(mid).error());
    auto sender = strict_text(r, 1);
    if (!sender) return std::unexpected(std::move(sender).error());
    return std::pair{std::move(*mid), std::move(*sender)};
  }));
}

Result<std::optional<std::string>> Archive::newest_unread_mention(std::string_view id, std::int64_t limit,
                                                                  const MentionTest& names_account) {
  if (limit <= 0) return std::optional<std::string>();
  auto stmt = conn_.prepare(
      "SELECT id, mentions FROM messages WHERE chat = ?1 AND from_me = 0 AND id NOT LIKE 'velmora-timer-%' ORDER BY "
      "timestamp DESC, COALESCE(history_order, 9223372036854775807) DESC, rowid DESC LIMIT ?2");
  if (!stmt) return std::unexpected(std::move(stmt).error());
  stmt->bind_text(id).bind_i64(limit);
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(std::move(more).error());
    if (!*more) return std::optional<std::string>();
    auto mid = strict_text(stmt->row(), 0);
    if (!mid) return std::unexpected(std::move(mid).error());
    auto text = stmt->row().text(1);
    if (!text) continue;
    auto mentions = content::parse_mentions(*text);
    if (!mentions) continue;
    for (const auto& m : *mentions) {
      if (names_account(m)) return std::optional<std::string>(std::move(*mid));
    }
  }
}

}  // namespace velmora::archive
