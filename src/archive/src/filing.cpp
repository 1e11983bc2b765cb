#include "internal/rows.h"
#include "internal/support.h"
#include "velmora/archive/archive.h"
#include "velmora/archive/failures.h"

namespace velmora::archive {

using archive_internal::lift;

namespace base = zadazi::base;

namespace {

Result<bool> changed(sql::Statement& stmt) {
  auto n = stmt.execute();
  if (!n) return std::unexpected(std::move(n).error());
  return *n > 0;
}

// A text the archive could not read back is refused here rather than stored as an empty text, which would
// leave a row every later read and clean-up trips over.
template <typename T>
Result<std::string> written(json::Write<T> text, std::string_view what) {
  if (!text) {
    return std::unexpected(base::make_error(fmt::format("The message could not be stored: its {} cannot be written: {}",
                                                        what, json::message(text.error()))));
  }
  return std::move(*text);
}

bool is_image_without_marker(const content::Content& c) {
  const auto* image = std::get_if<content::kind::Image>(&c);
  return image != nullptr && !image->motion.has_value();
}

constexpr std::string_view kMotionMarker =
    "UPDATE messages SET content = json_set(content, '$.motion', json('{}')) WHERE chat = ?1 AND id = ?2 AND "
    "json_valid(content) AND json_extract(content, '$.kind') = 'image' AND json_extract(content, '$.motion') IS NULL "
    "AND EXISTS (SELECT 1 FROM motion_clips c WHERE c.chat = ?1 AND c.parent = ?2 AND c.sender = messages.sender)";

}  // namespace

Result<bool> Archive::is_removed(std::string_view chat, std::string_view id) {
  auto stmt = conn_.prepare(
      "SELECT EXISTS(SELECT 1 FROM message_removals WHERE chat = ?1 AND id = ?2 AND account = COALESCE((SELECT value "
      "FROM meta WHERE key = 'me_pn'), '')) OR EXISTS(SELECT 1 FROM pending_message_removals WHERE chat = ?1 AND id = "
      "?2 AND confirmed = 1 AND account = (SELECT value FROM meta WHERE key = 'me_pn'))");
  if (!stmt) return std::unexpected(std::move(stmt).error());
  stmt->bind_text(chat).bind_text(id);
  auto row = stmt->first([](const sql::Row& r) { return r.boolean(0); });
  if (!row) return std::unexpected(std::move(row).error());
  return row->value_or(false);
}

Result<void> Archive::delete_message_pin(std::string_view chat, std::string_view id) {
  auto stmt = conn_.prepare("DELETE FROM message_pins WHERE chat = ?1 AND id = ?2");
  if (!stmt) return std::unexpected(std::move(stmt).error());
  stmt->bind_text(chat).bind_text(id);
  if (auto done = stmt->execute(); !done) return std::unexpected(std::move(done).error());
  return {};
}

Result<void> Archive::store_message(const StoredMessage& m, std::optional<std::span<const std::uint8_t>> raw) {
  TRY_ASSIGN(removed, is_removed(m.chat, m.id));
  if (removed) return {};
  TRY_ASSIGN(content_text, written(content::serialize_content(m.content), "content"));
  std::optional<std::string> quoted_text;
  if (m.quoted) {
    TRY_ASSIGN(q, written(content::serialize_quoted(*m.quoted), "quote"));
    quoted_text = std::move(q);
  }
  TRY_ASSIGN(reactions_text, written(content::serialize_reaction(m.reactions), "reactions"));
  TRY_ASSIGN(mentions_text, written(content::serialize_mentions(m.mentions), "mentions"));

  auto stmt = conn_.cached(
      "INSERT INTO messages (chat, id, sender, sender_name, from_me, timestamp, content, status, quoted, reactions, "
      "edited, raw, thumbnail, mentions, forwarded, delivered_at, read_at, history_order) VALUES (?1, ?2, ?3, ?4, ?5, "
      "?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?19) ON CONFLICT(chat, id) DO UPDATE SET "
      "history_order = COALESCE(excluded.history_order, messages.history_order), "
      "sender_name = COALESCE(excluded.sender_name, sender_name), content = excluded.content, "
      "status = CASE WHEN messages.status > excluded.status AND excluded.status <> ?18 THEN messages.status ELSE "
      "excluded.status END, quoted = COALESCE(excluded.quoted, quoted), "
      "reactions = CASE WHEN excluded.reactions = '[]' THEN messages.reactions ELSE excluded.reactions END, "
      "edited = excluded.edited, raw = COALESCE(excluded.raw, raw), "
      "thumbnail = COALESCE(excluded.thumbnail, thumbnail), mentions = excluded.mentions, "
      "forwarded = excluded.forwarded, delivered_at = COALESCE(delivered_at, excluded.delivered_at), "
      "read_at = COALESCE(read_at, excluded.read_at)");
  if (!stmt) return std::unexpected(std::move(stmt).error());
  (*stmt)->bind_text(m.chat).bind_text(m.id).bind_text(m.sender).bind_opt_text(m.sender_name).bind_bool(m.from_me);
  (*stmt)->bind_i64(m.timestamp).bind_text(content_text).bind_i32(static_cast<int>(m.status));
  (*stmt)->bind_opt_text(quoted_text).bind_text(reactions_text).bind_bool(m.edited);
  if (raw) {
    (*stmt)->bind_blob(*raw);
  } else {
    (*stmt)->bind_null();
  }
  (*stmt)->bind_opt_blob(m.thumbnail).bind_text(mentions_text).bind_bool(m.forwarded);
  (*stmt)->bind_opt_i64(m.delivered_at).bind_opt_i64(m.read_at).bind_i32(static_cast<int>(MessageStatus::Failed));
  (*stmt)->bind_opt_i64(m.history_order);
  if (auto done = (*stmt)->execute(); !done) return std::unexpected(std::move(done).error());

  if (is_image_without_marker(m.content)) {
    auto marker = conn_.cached(kMotionMarker);
    if (!marker) return std::unexpected(std::move(marker).error());
    (*marker)->bind_text(m.chat).bind_text(m.id);
    if (auto done = (*marker)->execute(); !done) return std::unexpected(std::move(done).error());
  }
  auto bump = conn_.cached("UPDATE chats SET last_activity = MAX(last_activity, ?2) WHERE id = ?1");
  if (!bump) return std::unexpected(std::move(bump).error());
  (*bump)->bind_text(m.chat).bind_i64(m.timestamp);
  if (auto done = (*bump)->execute(); !done) return std::unexpected(std::move(done).error());
  return {};
}

Result<bool> Archive::set_message_status(std::string_view chat, std::string_view id, MessageStatus status,
                                         std::int64_t time) {
  std::string text;
  switch (status) {
    case MessageStatus::Delivered:
    case MessageStatus::Read:
    case MessageStatus::Played: {
      const std::string column = status == MessageStatus::Delivered ? "delivered_at" : "read_at";
      text = "UPDATE messages SET status = ?3, " + column + " = COALESCE(" + column +
             ", ?4) WHERE chat = ?1 AND id = ?2 AND status < ?3";
      break;
    }
    case MessageStatus::Failed:
      text = "UPDATE messages SET status = ?3 WHERE chat = ?1 AND id = ?2";
      break;
    default:
      text = "UPDATE messages SET status = ?3 WHERE chat = ?1 AND id = ?2 AND status < ?3";
      break;
  }
  auto stmt = conn_.prepare(text);
  if (!stmt) return std::unexpected(std::move(stmt).error());
  stmt->bind_text(chat).bind_text(id).bind_i32(static_cast<int>(status));
  if (stmt->parameter_count() == 4) stmt->bind_i64(time);
  return changed(*stmt);
}

Result<bool> Archive::mark_played(std::string_view chat, std::string_view id) {
  auto stmt =
      conn_.prepare("UPDATE messages SET status = ?3 WHERE chat = ?1 AND id = ?2 AND from_me = 0 AND status < ?3");
  if (!stmt) return std::unexpected(std::move(stmt).error());
  stmt->bind_text(chat).bind_text(id).bind_i32(static_cast<int>(MessageStatus::Played));
  return changed(*stmt);
}

Result<std::vector<std::string>> Archive::raise_outgoing_status(std::string_view chat, std::int64_t until,
                                                                MessageStatus status, std::int64_t time) {
  std::vector<std::string> ids;
  {
    auto select = conn_.prepare(
        "SELECT id FROM messages WHERE chat = ?1 AND from_me = 1 AND timestamp <= ?2 AND status >= ?4 AND status < ?3");
    if (!select) return std::unexpected(std::move(select).error());
    select->bind_text(chat).bind_i64(until).bind_i32(static_cast<int>(status)).bind_i32(2);
    TRY_ASSIGN(found, lift(select->collect([](const sql::Row& r) { return archive_internal::strict_text(r, 0); })));
    ids = std::move(found);
  }
  const bool stamped =
      status == MessageStatus::Delivered || status == MessageStatus::Read || status == MessageStatus::Played;
  if (stamped) {
    const std::string column = status == MessageStatus::Delivered ? "delivered_at" : "read_at";
    auto stmt = conn_.prepare("UPDATE messages SET status = ?3, " + column + " = COALESCE(" + column +
                              ", ?4) WHERE chat = ?1 AND from_me = 1 AND timestamp <= ?2 AND status >= ?5 AND "
                              "status < ?3");
    if (!stmt) return std::unexpected(std::move(stmt).error());
    stmt->bind_text(chat).bind_i64(until).bind_i32(static_cast<int>(status)).bind_i64(time).bind_i32(2);
    if (auto done = stmt->execute(); !done) return std::unexpected(std::move(done).error());
  } else {
    auto stmt = conn_.prepare(
        "UPDATE messages SET status = ?3 WHERE chat = ?1 AND from_me = 1 AND timestamp <= ?2 AND status >= ?4 AND "
        "status < ?3");
    if (!stmt) return std::unexpected(std::move(stmt).error());
    stmt->bind_text(chat).bind_i64(until).bind_i32(static_cast<int>(status)).bind_i32(2);
    if (auto done = stmt->execute(); !done) return std::unexpected(std::move(done).error());
  }
  return ids;
}

Result<bool> Archive::set_message_content(std::string_view chat, std::string_view id, const content::Content& c,
                                          bool edited) {
  TRY_ASSIGN(text, written(content::serialize_content(c), "content"));
  auto stmt = conn_.prepare("UPDATE messages SET content = ?3, edited = ?4 WHERE chat = ?1 AND id = ?2");
  if (!stmt) return std::unexpected(std::move(stmt).error());
  stmt->bind_text(chat).bind_text(id).bind_text(text).bind_bool(edited);
  TRY_ASSIGN(did, changed(*stmt));
  if (std::holds_alternative<content::kind::Revoked>(c)) TRY(delete_message_pin(chat, id));
  return did;
}

Result<void> Archive::update_message_content(std::string_view chat, std::string_view id, const content::Content& c,
                                             std::span<const content::MentionRef> mentions,
                                             std::optional<std::span<const std::uint8_t>> thumbnail, bool forwarded) {
  TRY_ASSIGN(text, written(content::serialize_content(c), "content"));
  TRY_ASSIGN(mentions_text, written(content::serialize_mentions({mentions.begin(), mentions.end()}), "mentions"));
  auto stmt = conn_.prepare(
      "UPDATE messages SET content = ?3, mentions = ?4, thumbnail = COALESCE(?5, thumbnail), forwarded = ?6 WHERE "
      "chat = ?1 AND id = ?2");
  if (!stmt) return std::unexpected(std::move(stmt).error());
  stmt->bind_text(chat).bind_text(id).bind_text(text).bind_text(mentions_text);
  if (thumbnail) {
    stmt->bind_blob(*thumbnail);
  } else {
    stmt->bind_null();
  }
  stmt->bind_bool(forwarded);
  if (auto done = stmt->execute(); !done) return std::unexpected(std::move(done).error());
  return {};
}

Result<bool> Archive::edit_message(std::string_view chat, std::string_view id, const content::Content& c,
                                   std::span<const content::MentionRef> mentions) {
  TRY_ASSIGN(text, written(content::serialize_content(c), "content"));
  TRY_ASSIGN(mentions_text, written(content::serialize_mentions({mentions.begin(), mentions.end()}), "mentions"));
  auto stmt = conn_.prepare("UPDATE messages SET content = ?3, mentions = ?4, edited = 1 WHERE chat = ?1 AND id = ?2");
  if (!stmt) return std::unexpected(std::move(stmt).error());
  stmt->bind_text(chat).bind_text(id).bind_text(text).bind_text(mentions_text);
  return changed(*stmt);
}

Result<std::optional<StoredMessage>> Archive::set_reaction(std::string_view chat, std::string_view id,
                                                           std::string_view sender, bool from_me,
                                                           std::string_view emoji) {
  TRY_ASSIGN(found, message(chat, id));
  if (!found) return std::optional<StoredMessage>();
  auto& reactions = found->reactions;
  std::erase_if(reactions, [&](const content::Reaction& r) { return r.sender == sender; });
  if (!emoji.empty()) reactions.push_back(content::Reaction{std::string(sender), from_me, std::string(emoji)});
  TRY_ASSIGN(text, written(content::serialize_reaction(reactions), "reactions"));
  auto stmt = conn_.prepare("UPDATE messages SET reactions = ?3 WHERE chat = ?1 AND id = ?2");
  if (!stmt) return std::unexpected(std::move(stmt).error());
  stmt->bind_text(chat).bind_text(id).bind_text(text);
  if (auto done = stmt->execute(); !done) return std::unexpected(std::move(done).error());
  return found;
}

Result<bool> Archive::move_to_server_time(std::string_view chat, std::string_view id, std::int64_t server_time) {
  TRY(run("SAVEPOINT batch"));
  auto moved = [&]() -> Result<bool> {
    auto select =
        conn_.prepare("SELECT timestamp FROM messages WHERE chat = ?1 AND id = ?2 AND from_me = 1 AND timestamp != ?3");
    if (!select) return std::unexpected(std::move(select).error());
    select->bind_text(chat).bind_text(id).bind_i64(server_time);
    TRY_ASSIGN(old, lift(select->first([](const sql::Row& r) { return archive_internal::strict_i64(r, 0); })));
    if (!old) return false;
    auto update = conn_.prepare("UPDATE messages SET timestamp = ?3 WHERE chat = ?1 AND id = ?2");
    if (!update) return std::unexpected(std::move(update).error());
    update->bind_text(chat).bind_text(id).bind_i64(server_time);
    if (auto done = update->execute(); !done) return std::unexpected(std::move(done).error());
    auto repair = conn_.prepare(
        "UPDATE chats SET last_activity = MAX(?3, CASE WHEN last_activity = ?2 THEN COALESCE((SELECT MAX(timestamp) "
        "FROM messages WHERE chat = ?1), ?3) ELSE last_activity END) WHERE id = ?1");
    if (!repair) return std::unexpected(std::move(repair).error());
    repair->bind_text(chat).bind_i64(*old).bind_i64(server_time);
    if (auto done = repair->execute(); !done) return std::unexpected(std::move(done).error());
    return true;
  }();
  if (!moved || !*moved) {
    roll_back_batch();
    return moved;
  }
  TRY(finish_batch(conn_));
  return true;
}

Result<bool> Archive::store_motion_clip(std::string_view chat, std::string_view parent, std::string_view sender,
                                        std::span<const std::uint8_t> raw) {
  TRY_ASSIGN(removed, is_removed(chat, parent));
  if (removed) return false;
  auto insert =
      conn_.prepare("INSERT OR REPLACE INTO motion_clips (chat, parent, sender, raw) VALUES (?1, ?2, ?3, ?4)");
  if (!insert) return std::unexpected(std::move(insert).error());
  insert->bind_text(chat).bind_text(parent).bind_text(sender).bind_blob(raw);
  if (auto done = insert->execute(); !done) return std::unexpected(std::move(done).error());
  auto marker = conn_.prepare(kMotionMarker);
  if (!marker) return std::unexpected(std::move(marker).error());
  marker->bind_text(chat).bind_text(parent);
  return changed(*marker);
}

Result<std::optional<std::vector<std::uint8_t>>> Archive::motion_clip(std::string_view chat, std::string_view parent) {
  auto stmt = conn_.prepare(
      "SELECT c.raw FROM motion_clips c JOIN messages m ON m.chat = c.chat AND m.id = c.parent AND m.sender = "
      "c.sender WHERE c.chat = ?1 AND c.parent = ?2");
  if (!stmt) return std::unexpected(std::move(stmt).error());
  stmt->bind_text(chat).bind_text(parent);
  auto raw = stmt->first([](const sql::Row& r) { return r.blob(0); });
  if (!raw) return std::unexpected(std::move(raw).error());
  return std::move(*raw);
}

Result<std::vector<Archive::ClipPath>> Archive::motion_clip_paths() {
  auto stmt = conn_.prepare(
      "SELECT chat, id, json_extract(content, '$.motion.path') FROM messages WHERE json_extract(content, "
      "'$.motion.path') IS NOT NULL");
  if (!stmt) return std::unexpected(std::move(stmt).error());
  return lift(stmt->collect([](const sql::Row& r) -> std::expected<ClipPath, sql::Error> {
    auto chat = archive_internal::strict_text(r, 0);
    if (!chat) return std::unexpected(std::move(chat).error());
    auto id = archive_internal::strict_text(r, 1);
    if (!id) return std::unexpected(std::move(id).error());
    auto path = archive_internal::strict_text(r, 2);
    if (!path) return std::unexpected(std::move(path).error());
    return ClipPath{std::move(*chat), std::move(*id), std::filesystem::path(std::move(*path))};
  }));
}

Result<std::optional<std::string>> Archive::broadcast_list(std::string_view chat, std::string_view id) {
  auto stmt = conn_.prepare("SELECT broadcast_list FROM messages WHERE chat = ?1 AND id = ?2");
  if (!stmt) return std::unexpected(std::move(stmt).error());
  stmt->bind_text(chat).bind_text(id);
  auto row = stmt->first([](const sql::Row& r) { return archive_internal::strict_opt_text(r, 0); });
  if (!row) return std::unexpected(std::move(row).error());
  if (!*row) return std::optional<std::string>();
  return std::move(**row);
}

Result<void> Archive::set_broadcast_list(std::string_view chat, std::string_view id, std::string_view list) {
  auto stmt = conn_.prepare("UPDATE messages SET broadcast_list = ?3 WHERE chat = ?1 AND id = ?2 AND NOT from_me");
  if (!stmt) return std::unexpected(std::move(stmt).error());
  stmt->bind_text(chat).bind_text(id).bind_text(list);
  if (auto done = stmt->execute(); !done) return std::unexpected(std::move(done).error());
  return {};
}

Result<std::optional<std::string>> Archive::chat_for_broadcast_message(std::string_view list, std::string_view id) {
  auto stmt = conn_.prepare("SELECT chat FROM messages WHERE broadcast_list = ?1 AND id = ?2 LIMIT 1");
  if (!stmt) return std::unexpected(std::move(stmt).error());
  stmt->bind_text(list).bind_text(id);
  return lift(stmt->first([](const sql::Row& r) { return archive_internal::strict_text(r, 0); }));
}

}  // namespace velmora::archive
