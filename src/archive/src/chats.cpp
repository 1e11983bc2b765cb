#include <chrono>
#include <cmath>

#include "internal/rows.h"
#include "platform/utf8/utf8.h"
#include "velmora/archive/archive.h"

namespace velmora::archive {

namespace {

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Result<bool> run_changed(sql::Connection& conn, std::string_view text,
                         const std::function<void(sql::Statement&)>& bind) {
  auto stmt = conn.prepare(text);
  if (!stmt) return std::unexpected(std::move(stmt).error());
  bind(*stmt);
  auto n = stmt->execute();
  if (!n) return std::unexpected(std::move(n).error());
  return *n > 0;
}

Result<void> run_void(sql::Connection& conn, std::string_view text, const std::function<void(sql::Statement&)>& bind) {
  auto done = run_changed(conn, text, bind);
  if (!done) return std::unexpected(std::move(done).error());
  return {};
}

// A member list that cannot be written (an address that is not UTF-8) is stored as the empty list.
std::string participants_json(std::span<const std::string> participants) {
  json::Value list = json::Value::array();
  for (const auto& p : participants) {
    auto v = json::text_value(p);
    if (!v) return "[]";
    list.push_back(std::move(*v));
  }
  auto text = content::compact(list);
  return text ? std::move(*text) : std::string("[]");
}

// Blank: nothing but Unicode white space.
bool is_blank(std::string_view text) {
  static constexpr std::string_view kSpaces[] = {" ",      "\t",     "\n",     "\v",     "\f",     "\r",     "\u0085",
                                                 "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004",
                                                 "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a", "\u2028",
                                                 "\u2029", "\u202f", "\u205f", "\u3000"};
  while (!text.empty()) {
    bool matched = false;
    for (const auto space : kSpaces) {
      if (text.starts_with(space)) {
        text.remove_prefix(space.size());
        matched = true;
        break;
      }
    }
    if (!matched) return false;
  }
  return true;
}

double snapped_speed(double speed) {
  if (!std::isfinite(speed)) return 1.0;
  static constexpr double kSpeeds[] = {1.0, 1.25, 1.5, 1.75, 2.0};
  double best = kSpeeds[0];
  for (const double candidate : kSpeeds) {
    if (std::fabs(candidate - speed) < std::fabs(best - speed)) best = candidate;
  }
  return best;
}

}  // namespace

Result<void> Archive::ensure_chat(std::string_view id, std::string_view name) {
  return run_void(conn_, "INSERT OR IGNORE INTO chats (id, name, kind) VALUES (?1, ?2, ?3)", [&](sql::Statement& s) {
    s.bind_text(id).bind_text(name).bind_text(ChatKind::for_chat_id(id).text());
  });
}

Result<void> Archive::upsert_chat(const ChatRow& row) {
  return run_void(conn_,
                  "INSERT INTO chats (id, name, kind, last_activity, unread, archived, pinned, muted_until, pinned_at, "
                  "group_subject_known) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) ON CONFLICT(id) DO UPDATE SET "
                  "name = excluded.name, group_subject_known = excluded.group_subject_known, "
                  "last_activity = MAX(last_activity, excluded.last_activity), "
                  "archived = CASE WHEN archive_updated_at IS NULL THEN excluded.archived ELSE archived END, "
                  "pinned = CASE WHEN pin_updated_at IS NULL THEN excluded.pinned ELSE pinned END, "
                  "pinned_at = CASE WHEN pin_updated_at IS NULL THEN excluded.pinned_at ELSE pinned_at END, "
                  "muted_until = CASE WHEN mute_updated_at IS NULL THEN excluded.muted_until ELSE muted_until END",
                  [&](sql::Statement& s) {
                    s.bind_text(row.id).bind_text(row.name).bind_text(row.kind.text()).bind_i64(row.last_activity);
                    s.bind_i64(row.unread).bind_bool(row.archived).bind_bool(row.pinned).bind_opt_i64(row.muted_until);
                    s.bind_i64(row.pinned_at).bind_bool(row.group_subject_known);
                  });
}

Result<void> Archive::set_group_subject(std::string_view id, std::string_view name) {
  return run_void(conn_, "UPDATE chats SET name = ?2, group_subject_known = 1 WHERE id = ?1",
                  [&](sql::Statement& s) { s.bind_text(id).bind_text(name); });
}

Result<void> Archive::update_group_info(std::string_view id, std::optional<std::string_view> name,
                                        std::span<const std::string> participants, bool read_only) {
  const bool has_name = name && !is_blank(*name);
  return run_void(conn_,
                  "UPDATE chats SET name = COALESCE(?2, name), participants = ?3, read_only = ?4, group_subject_known "
                  "= CASE WHEN ?2 IS NOT NULL THEN 1 ELSE group_subject_known END WHERE id = ?1",
                  [&](sql::Statement& s) {
                    s.bind_text(id);
                    if (has_name) {
                      s.bind_text(*name);
                    } else {
                      s.bind_null();
                    }
                    s.bind_text(participants_json(participants)).bind_bool(read_only);
                  });
}

Result<void> Archive::set_participants(std::string_view id, std::span<const std::string> participants) {
  return run_void(conn_, "UPDATE chats SET participants = ?2 WHERE id = ?1",
                  [&](sql::Statement& s) { s.bind_text(id).bind_text(participants_json(participants)); });
}

Result<void> Archive::set_group_description(std::string_view id, std::string_view text) {
  return run_void(conn_, "UPDATE chats SET group_description = ?2 WHERE id = ?1",
                  [&](sql::Statement& s) { s.bind_text(id).bind_text(is_blank(text) ? std::string_view() : text); });
}

Result<void> Archive::set_info_locked(std::string_view id, bool locked) {
  return run_void(conn_, "UPDATE chats SET info_locked = ?2 WHERE id = ?1",
                  [&](sql::Statement& s) { s.bind_text(id).bind_bool(locked); });
}

Result<void> Archive::set_info_locked_and_admin(std::string_view id, bool info_locked, bool admin) {
  return run_void(conn_, "UPDATE chats SET info_locked = ?2, group_admin = ?3 WHERE id = ?1",
                  [&](sql::Statement& s) { s.bind_text(id).bind_bool(info_locked).bind_bool(admin); });
}

Result<void> Archive::set_group_settings(std::string_view id, const content::GroupSettings& settings) {
  return run_void(conn_, "UPDATE chats SET group_settings = ?2 WHERE id = ?1",
                  [&](sql::Statement& s) { s.bind_text(id).bind_text(content::serialize_group_settings(settings)); });
}

Result<void> Archive::set_left(std::string_view id, bool left) {
  return run_void(conn_, "UPDATE chats SET left = ?2 WHERE id = ?1",
                  [&](sql::Statement& s) { s.bind_text(id).bind_bool(left); });
}

Result<void> Archive::set_pinned(std::string_view id, bool pinned, std::int64_t ts) {
  return run_void(conn_,
                  "UPDATE chats SET pinned = ?2, pinned_at = CASE WHEN ?2 THEN ?3 ELSE 0 END, pin_updated_at = ?3 "
                  "WHERE id = ?1 AND (pin_updated_at IS NULL OR pin_updated_at <= ?3)",
                  [&](sql::Statement& s) { s.bind_text(id).bind_bool(pinned).bind_i64(ts); });
}

Result<void> Archive::set_pinned_now(std::string_view id, bool pinned) { return set_pinned(id, pinned, now_ms()); }

Result<void> Archive::set_archived(std::string_view id, bool archived, std::int64_t ts) {
  return run_void(conn_,
                  "UPDATE chats SET archived = ?2, archive_updated_at = ?3 WHERE id = ?1 AND (archive_updated_at IS "
                  "NULL OR archive_updated_at <= ?3)",
                  [&](sql::Statement& s) { s.bind_text(id).bind_bool(archived).bind_i64(ts); });
}

Result<void> Archive::unarchive_for_new_message(std::string_view id, std::int64_t ts) {
  return run_void(conn_,
                  "UPDATE chats SET archived = 0, archive_updated_at = ?2 WHERE id = ?1 AND archived AND "
                  "(archive_updated_at IS NULL OR archive_updated_at < ?2)",
                  [&](sql::Statement& s) { s.bind_text(id).bind_i64(ts); });
}

Result<void> Archive::set_muted_until(std::string_view id, std::optional<std::int64_t> muted_until, std::int64_t ts) {
  return run_void(conn_,
                  "UPDATE chats SET muted_until = ?2, mute_updated_at = ?3 WHERE id = ?1 AND (mute_updated_at IS NULL "
                  "OR mute_updated_at <= ?3)",
                  [&](sql::Statement& s) { s.bind_text(id).bind_opt_i64(muted_until).bind_i64(ts); });
}

Result<void> Archive::set_muted_until_now(std::string_view id, std::optional<std::int64_t> muted_until) {
  return set_muted_until(id, muted_until, now_ms());
}

Result<void> Archive::set_locked(std::string_view id, bool locked, std::int64_t ts) {
  return run_void(conn_,
                  "UPDATE chats SET locked = ?2, lock_updated_at = ?3 WHERE id = ?1 AND (lock_updated_at IS NULL OR "
                  "lock_updated_at <= ?3)",
                  [&](sql::Statement& s) { s.bind_text(id).bind_bool(locked).bind_i64(ts); });
}

Result<void> Archive::set_locked_now(std::string_view id, bool locked) { return set_locked(id, locked, now_ms()); }

Result<void> Archive::set_locked_if_unsynced(std::string_view id, bool locked) {
  return run_void(conn_, "UPDATE chats SET locked = ?2 WHERE id = ?1 AND lock_updated_at IS NULL",
                  [&](sql::Statement& s) { s.bind_text(id).bind_bool(locked); });
}

Result<bool> Archive::set_ephemeral_expiration(std::string_view id, std::uint32_t seconds, std::int64_t setting_time) {
  return run_changed(conn_,
                     "UPDATE chats SET ephemeral_expiration = ?2, ephemeral_setting_timestamp = ?3 WHERE id = ?1 AND "
                     "(ephemeral_setting_timestamp IS NULL OR ephemeral_setting_timestamp <= ?3)",
                     [&](sql::Statement& s) { s.bind_text(id).bind_i64(seconds).bind_i64(setting_time); });
}

Result<std::optional<std::uint32_t>> Archive::chat_ephemeral_expiration(std::string_view id) {
  auto stmt = conn_.prepare("SELECT ephemeral_expiration FROM chats WHERE id = ?1");
  if (!stmt) return std::unexpected(std::move(stmt).error());
  stmt->bind_text(id);
  auto row = stmt->first([](const sql::Row& r) { return archive_internal::strict_opt_i64(r, 0); });
  if (!row) return std::unexpected(std::move(row).error());
  if (!*row || !**row) return std::optional<std::uint32_t>();
  const std::int64_t v = ***row;
  if (v < 0 || v > 0xffffffffLL) return std::unexpected(sql::Error::conversion("ephemeral_expiration out of range"));
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(v));
}

Result<void> Archive::set_notification_sound(std::string_view id,
                                             const std::optional<settings::NotificationSound>& sound) {
  std::optional<std::string> text;
  if (sound) {
    auto value = settings::notification_sound_value(*sound);
    std::optional<std::string> written;
    if (value) {
      if (auto t = content::compact(*value)) written = std::move(*t);
    }
    text = written.value_or(std::string());
  }
  return run_void(conn_, "UPDATE chats SET notification_sound = ?2 WHERE id = ?1",
                  [&](sql::Statement& s) { s.bind_text(id).bind_opt_text(text); });
}

Result<void> Archive::set_voice_speed(std::string_view id, std::optional<double> speed) {
  return run_void(conn_, "UPDATE chats SET voice_speed = ?2 WHERE id = ?1", [&](sql::Statement& s) {
    s.bind_text(id);
    if (speed) {
      s.bind_f64(snapped_speed(*speed));
    } else {
      s.bind_null();
    }
  });
}

Result<void> Archive::mark_history_start(std::string_view id) {
  return run_void(conn_, "UPDATE chats SET history_start = 1 WHERE id = ?1",
                  [&](sql::Statement& s) { s.bind_text(id); });
}

Result<bool> Archive::history_start(std::string_view id) {
  auto stmt = conn_.prepare("SELECT history_start FROM chats WHERE id = ?1");
  if (!stmt) return std::unexpected(std::move(stmt).error());
  stmt->bind_text(id);
  auto row = stmt->first([](const sql::Row& r) { return r.boolean(0); });
  if (!row) return std::unexpected(std::move(row).error());
  return row->value_or(false);
}

Result<void> Archive::bump_last_activity(std::string_view id, std::int64_t t) {
  return run_void(conn_, "UPDATE chats SET last_activity = MAX(last_activity, ?2) WHERE id = ?1",
                  [&](sql::Statement& s) { s.bind_text(id).bind_i64(t); });
}

}  // namespace velmora::archive
