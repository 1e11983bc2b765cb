#include "internal/rows.h"
#include "velmora/archive/archive.h"

namespace velmora::archive {

using archive_internal::strict_i64;
using archive_internal::strict_opt_i64;
using archive_internal::strict_opt_real;
using archive_internal::strict_opt_text;
using archive_internal::strict_text;

namespace {

constexpr std::string_view kChatColumns =
    "SELECT c.id, c.name, c.kind, c.last_activity, c.unread, c.archived, c.pinned, c.muted_until, m.from_me, "
    "m.sender_name, m.content, m.status, m.sender, c.participants, c.read_only, c.pinned_at, c.ephemeral_expiration, "
    "c.locked, c.group_subject_known, c.notification_sound, c.marked_unread, (SELECT f.position FROM favorites f "
    "WHERE f.chat = c.id), c.left, c.info_locked, c.group_admin, c.group_description, c.voice_speed, "
    "c.group_settings FROM chats c LEFT JOIN messages m ON m.chat = c.id AND m.rowid = (SELECT rowid FROM messages "
    "WHERE chat = c.id ORDER BY timestamp DESC, COALESCE(history_order, 9223372036854775807) DESC, rowid DESC LIMIT "
    "1)";

constexpr std::string_view kCallCondition = "json_extract(content, '$.kind') = 'call'";

using archive_internal::SqlResult;

SqlResult<std::uint32_t> u32_column(const sql::Row& row, int col) {
  auto v = strict_i64(row, col);
  if (!v) return std::unexpected(std::move(v).error());
  if (*v < 0 || *v > 0xffffffffLL)
    return std::unexpected(sql::Error::conversion("out of range integral type conversion"));
  return static_cast<std::uint32_t>(*v);
}

SqlResult<bool> flag(const sql::Row& row, int col) {
  auto v = strict_i64(row, col);
  if (!v) return std::unexpected(std::move(v).error());
  return *v != 0;
}

std::vector<std::string> participants_of(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed || !parsed->is_array()) return {};
  auto list = json::strings_of(*parsed, "participants");
  return list ? std::move(*list) : std::vector<std::string>();
}

// One chat-list row; the latest message's content is read first, the chat's columns after it.
SqlResult<ChatRow> read_chat_row(const sql::Row& row) {
  ChatRow chat;
#define VELMORA_READ(var, expr) \
  auto var = (expr);            \
  if (!var) return std::unexpected(std::move(var).error());
  VELMORA_READ(content_text, strict_opt_text(row, 10));
  if (*content_text) {
    const content::Content content = archive_internal::content_or_unreadable(**content_text);
    VELMORA_READ(from_me, flag(row, 8));
    VELMORA_READ(sender, strict_opt_text(row, 12));
    VELMORA_READ(sender_name, strict_opt_text(row, 9));
    VELMORA_READ(status, strict_i64(row, 11));
    LatestMessage latest;
    latest.from_me = *from_me;
    latest.sender = std::move(*sender);
    latest.sender_name = std::move(*sender_name);
    latest.status = status_from_stored(*status);
    latest.preview = content_preview(content);
    latest.preview_with_caption = content_preview_with_caption(content);
    latest.non_text = !std::holds_alternative<content::kind::Text>(content) &&
                      !std::holds_alternative<content::kind::Interactive>(content);
    chat.latest = std::move(latest);
  }
  VELMORA_READ(kind, strict_text(row, 2));
  VELMORA_READ(participants, strict_text(row, 13));
  VELMORA_READ(id, strict_text(row, 0));
  VELMORA_READ(name, strict_text(row, 1));
  VELMORA_READ(subject_known, flag(row, 18));
  VELMORA_READ(last_activity, strict_i64(row, 3));
  VELMORA_READ(unread, u32_column(row, 4));
  VELMORA_READ(marked_unread, flag(row, 20));
  VELMORA_READ(archived, flag(row, 5));
  VELMORA_READ(pinned, flag(row, 6));
  VELMORA_READ(pinned_at, strict_i64(row, 15));
  VELMORA_READ(muted_until, strict_opt_i64(row, 7));
  VELMORA_READ(locked, flag(row, 17));
  VELMORA_READ(read_only, flag(row, 14));
  VELMORA_READ(ephemeral, strict_opt_i64(row, 16));
  VELMORA_READ(sound, strict_opt_text(row, 19));
  VELMORA_READ(favorite, strict_opt_i64(row, 21));
  VELMORA_READ(left, flag(row, 22));
  VELMORA_READ(info_locked, strict_opt_i64(row, 23));
  VELMORA_READ(group_admin, flag(row, 24));
  VELMORA_READ(description, strict_opt_text(row, 25));
  VELMORA_READ(voice_speed, strict_opt_real(row, 26));
  VELMORA_READ(group_settings, strict_opt_text(row, 27));
#undef VELMORA_READ
  if (*ephemeral && (**ephemeral < 0 || **ephemeral > 0xffffffffLL)) {
    return std::unexpected(sql::Error::conversion("out of range integral type conversion"));
  }
  chat.kind = ChatKind::from_text(*kind);
  chat.participants = participants_of(*participants);
  chat.id = std::move(*id);
  chat.name = std::move(*name);
  chat.group_subject_known = *subject_known;
  chat.last_activity = *last_activity;
  chat.unread = *unread;
  chat.marked_unread = *marked_unread;
  chat.archived = *archived;
  chat.pinned = *pinned;
  chat.pinned_at = *pinned_at;
  chat.muted_until = *muted_until;
  chat.locked = *locked;
  chat.read_only = *read_only;
  if (*ephemeral) chat.ephemeral_expiration = static_cast<std::uint32_t>(**ephemeral);
  if (*sound) {
    if (auto s = content::read_chat_notification_sound(**sound)) chat.notification_sound = std::move(*s);
  }
  chat.favorite = favorite->has_value();
  if (*favorite) {
    const auto p = static_cast<std::uint64_t>(**favorite);
    chat.favorite_position = p < 0xffffffffULL ? static_cast<std::uint32_t>(p) : 0xffffffffU;
  }
  chat.left = *left;
  if (*info_locked) chat.info_locked = **info_locked != 0;
  chat.group_admin = *group_admin;
  chat.group_description = std::move(*description);
  if (*voice_speed) chat.voice_speed = static_cast<float>(**voice_speed);
  if (*group_settings) {
    if (auto g = content::read_group_settings(**group_settings)) chat.group_settings = std::move(*g);
  }
  return chat;
}

}  // namespace

}  // namespace velmora::archive

namespace velmora::archive_internal {

archive::Result<std::optional<archive::ChatRow>> chat_on(sql::Connection& conn, std::string_view id) {
  auto stmt = conn.prepare(std::string(archive::kChatColumns) + " WHERE c.id = ?1");
  if (!stmt) return std::unexpected(std::move(stmt).error());
  stmt->bind_text(id);
  auto row = stmt->first(archive::read_chat_row);
  if (!row) return std::unexpected(std::move(row).error());
  return std::move(*row);
}

}  // namespace velmora::archive_internal

namespace velmora::archive {

Result<std::optional<ChatRow>> Archive::chat(std::string_view id) { return archive_internal::chat_on(conn_, id); }

Result<std::vector<ChatRow>> Archive::chats() {
  auto stmt = conn_.prepare(std::string(kChatColumns) + " ORDER BY c.last_activity DESC");
  if (!stmt) return std::unexpected(std::move(stmt).error());
  auto rows = stmt->collect(read_chat_row);
  if (!rows) return std::unexpected(std::move(rows).error());
  return std::move(*rows);
}

Result<bool> Archive::has_call_entry_near(std::string_view chat, bool from_me, std::string_view id, std::int64_t t) {
  auto stmt = conn_.prepare("SELECT EXISTS(SELECT 1 FROM messages WHERE chat = ?1 AND from_me = ?2 AND id <> ?3 AND " +
                            std::string(kCallCondition) + " AND timestamp BETWEEN ?4 - ?5 AND ?4 + ?5)");
  if (!stmt) return std::unexpected(std::move(stmt).error());
  stmt->bind_text(chat).bind_bool(from_me).bind_text(id).bind_i64(t).bind_i64(120);
  auto row = stmt->first([](const sql::Row& r) { return r.boolean(0); });
  if (!row) return std::unexpected(std::move(row).error());
  return row->value_or(false);
}

Result<std::vector<std::string>> Archive::call_entry_ids_near(std::string_view chat, bool from_me, std::int64_t t) {
  auto stmt = conn_.prepare(
      "SELECT id FROM messages WHERE chat = ?1 AND from_me = ?2 AND substr(id, 1, length(?3)) = "
      "?3 AND " +
      std::string(kCallCondition) + " AND timestamp BETWEEN ?4 - ?5 AND ?4 + ?5");
  if (!stmt) return std::unexpected(std::move(stmt).error());
  stmt->bind_text(chat).bind_bool(from_me).bind_text("velmora-call-").bind_i64(t).bind_i64(120);
  auto ids = stmt->collect([](const sql::Row& r) { return strict_text(r, 0); });
  if (!ids) return std::unexpected(std::move(ids).error());
  return std::move(*ids);
}

Result<std::vector<StoredMessage>> Archive::recent_call_messages(std::int64_t limit) {
  std::vector<std::pair<std::string, std::string>> keys;
  {
    auto stmt = conn_.prepare("SELECT chat, id FROM messages WHERE " + std::string(kCallCondition) +
                              " ORDER BY timestamp DESC, rowid DESC LIMIT ?1");
    if (!stmt) return std::unexpected(std::move(stmt).error());
    stmt->bind_i64(limit);
    auto rows = stmt->collect([](const sql::Row& r) -> SqlResult<std::pair<std::string, std::string>> {
      auto c = strict_text(r, 0);
      if (!c) return std::unexpected(std::move(c).error());
      auto i = strict_text(r, 1);
      if (!i) return std::unexpected(std::move(i).error());
      return std::pair{std::move(*c), std::move(*i)};
    });
    if (!rows) return std::unexpected(std::move(rows).error());
    keys = std::move(*rows);
  }
  std::vector<StoredMessage> out;
  for (const auto& [chat, id] : keys) {
    TRY_ASSIGN(m, message(chat, id));
    if (m) out.push_back(std::move(*m));
  }
  return out;
}

}  // namespace velmora::archive
