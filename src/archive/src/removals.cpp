#include "internal/rows.h"
#include "internal/support.h"
#include "velmora/archive/archive.h"

namespace velmora::archive {

using archive_internal::exec;
using archive_internal::lift;
using archive_internal::strict_i64;
using archive_internal::strict_opt_i64;
using archive_internal::strict_text;

namespace {

Result<std::vector<std::pair<std::string, std::string>>> keys_of(sql::Connection& conn, std::string_view text,
                                                                 std::string_view account) {
  auto stmt = conn.prepare(text);
  if (!stmt) return std::unexpected(std::move(stmt).error());
  stmt->bind_text(account);
  return lift(stmt->collect([](const sql::Row& r) -> archive_internal::SqlResult<std::pair<std::string, std::string>> {
    auto chat = strict_text(r, 0);
    if (!chat) return std::unexpected(std::move(chat).error());
    auto id = strict_text(r, 1);
    if (!id) return std::unexpected(std::move(id).error());
    return std::pair{std::move(*chat), std::move(*id)};
  }));
}

}  // namespace

Result<void> Archive::add_pending_removal(std::string_view account, std::string_view chat, std::string_view id) {
  TRY(exec(conn_,
           "INSERT INTO pending_message_removals (account, chat, id) VALUES (?1, ?2, ?3) ON CONFLICT(chat, id) DO "
           "UPDATE SET confirmed = CASE WHEN account = excluded.account THEN confirmed ELSE 0 END, account = "
           "excluded.account",
           [&](sql::Statement& s) { s.bind_text(account).bind_text(chat).bind_text(id); }));
  return {};
}

Result<void> Archive::drop_pending_removal(std::string_view chat, std::string_view id) {
  TRY(exec(conn_, "DELETE FROM pending_message_removals WHERE chat = ?1 AND id = ?2",
           [&](sql::Statement& s) { s.bind_text(chat).bind_text(id); }));
  return {};
}

Result<void> Archive::confirm_removal(std::string_view account, std::span<const std::string> chats,
                                      std::string_view id) {
  return in_batch([&]() -> Result<void> {
    TRY(exec(conn_,
             "INSERT INTO meta (key, value) VALUES ('me_pn', ?1) ON CONFLICT(key) DO UPDATE SET value = "
             "excluded.value",
             [&](sql::Statement& s) { s.bind_text(account); }));
    for (const auto& chat : chats) {
      TRY(exec(conn_,
               "INSERT INTO pending_message_removals (account, chat, id, confirmed) VALUES (?1, ?2, ?3, 1) ON "
               "CONFLICT(chat, id) DO UPDATE SET account = excluded.account, confirmed = 1",
               [&](sql::Statement& s) { s.bind_text(account).bind_text(chat).bind_text(id); }));
    }
    return {};
  });
}

Result<bool> Archive::remove_messages(std::span<const std::string> chats, std::string_view id) {
  if (chats.empty()) return false;
  return in_batch([&]() -> Result<bool> {
    std::int64_t deleted = 0;
    for (const auto& chat : chats) {
      auto bind = [&](sql::Statement& s) { s.bind_text(chat).bind_text(id); };
      TRY(exec(conn_,
               "INSERT INTO message_removals (account, chat, id) VALUES (COALESCE((SELECT value FROM meta WHERE key = "
               "'me_pn'), ''), ?1, ?2) ON CONFLICT(chat, id) DO UPDATE SET account = excluded.account",
               bind));
      TRY_ASSIGN(n, exec(conn_, "DELETE FROM messages WHERE chat = ?1 AND id = ?2", bind));
      deleted += n;
      TRY(exec(conn_, "DELETE FROM pending_message_removals WHERE chat = ?1 AND id = ?2", bind));
      TRY(exec(conn_, "DELETE FROM stars WHERE chat = ?1 AND id = ?2", bind));
      TRY(exec(conn_, "DELETE FROM message_pins WHERE chat = ?1 AND id = ?2", bind));
    }
    return deleted > 0;
  });
}

Result<bool> Archive::remove_message(std::string_view chat, std::string_view id) {
  const std::string one[] = {std::string(chat)};
  return remove_messages(one, id);
}

Result<std::vector<std::pair<std::string, std::string>>> Archive::pending_removals(std::string_view account) {
  return keys_of(conn_, "SELECT chat, id FROM pending_message_removals WHERE account = ?1 AND confirmed = 0", account);
}

Result<std::vector<std::pair<std::string, std::string>>> Archive::confirmed_removals(std::string_view account) {
  return keys_of(conn_, "SELECT chat, id FROM pending_message_removals WHERE account = ?1 AND confirmed = 1", account);
}

Result<std::vector<std::string>> Archive::removed_ids(std::string_view chat) {
  auto stmt = conn_.prepare(
      "SELECT id FROM message_removals WHERE chat = ?1 AND account = COALESCE((SELECT value FROM meta WHERE key = "
      "'me_pn'), '')");
  if (!stmt) return std::unexpected(std::move(stmt).error());
  stmt->bind_text(chat);
  return lift(stmt->collect([](const sql::Row& r) { return strict_text(r, 0); }));
}

Result<std::optional<std::int64_t>> Archive::chat_removal_through(std::string_view chat) {
  auto stmt = conn_.prepare("SELECT through FROM chat_removals WHERE chat = ?1");
  if (!stmt) return std::unexpected(std::move(stmt).error());
  stmt->bind_text(chat);
  return lift(stmt->first([](const sql::Row& r) { return strict_i64(r, 0); }));
}

Result<void> Archive::delete_chat_rows(std::string_view chat) {
  for (const char* table : {"messages", "motion_clips", "group_receipts", "polls", "poll_history", "local_chat_labels",
                            "drafts", "stars", "poll_votes"}) {
    TRY(exec(conn_, std::string("DELETE FROM ") + table + " WHERE chat = ?1",
             [&](sql::Statement& s) { s.bind_text(chat); }));
  }
  return {};
}

Result<RemovalOutcome> Archive::delete_chat(std::string_view chat) {
  RemovalOutcome out;
  TRY_ASSIGN(files, media_files("m.chat = ?1", [&](sql::Statement& s) { s.bind_text(chat); }));
  out.files = std::move(files);
  TRY_ASSIGN(n, exec(conn_, "DELETE FROM chats WHERE id = ?1", [&](sql::Statement& s) { s.bind_text(chat); }));
  out.chat_touched = n > 0;
  TRY(delete_chat_rows(chat));
  return out;
}

Result<RemovalOutcome> Archive::empty_chat(std::string_view chat) {
  RemovalOutcome out;
  TRY_ASSIGN(files, media_files("m.chat = ?1", [&](sql::Statement& s) { s.bind_text(chat); }));
  out.files = std::move(files);
  TRY_ASSIGN(n, exec(conn_,
                     "UPDATE chats SET unread = 0, read_through = NULL, pending_read = NULL, marked_unread = 0, "
                     "pending_unread = NULL WHERE id = ?1",
                     [&](sql::Statement& s) { s.bind_text(chat); }));
  out.chat_touched = n > 0;
  TRY(delete_chat_rows(chat));
  return out;
}

Result<RemovalOutcome> Archive::clear_chat_through(std::string_view chat, std::int64_t through, bool delete_chat_too) {
  return in_batch([&]() -> Result<RemovalOutcome> {
    TRY_ASSIGN(stored, chat_removal_through(chat));
    const std::int64_t t = stored && *stored >= through ? *stored : through;
    auto bind = [&](sql::Statement& s) { s.bind_text(chat).bind_i64(t); };
    TRY(exec(conn_,
             "INSERT INTO chat_removals (chat, through) VALUES (?1, ?2) ON CONFLICT(chat) DO UPDATE SET through = "
             "MAX(through, excluded.through)",
             bind));
    auto newer = conn_.prepare("SELECT EXISTS(SELECT 1 FROM messages WHERE chat = ?1 AND timestamp > ?2)");
    if (!newer) return std::unexpected(std::move(newer).error());
    bind(*newer);
    TRY_ASSIGN(exists, lift(newer->first([](const sql::Row& r) { return r.boolean(0); })));
    if (!exists.value_or(false)) return delete_chat_too ? delete_chat(chat) : empty_chat(chat);
    RemovalOutcome out;
    TRY_ASSIGN(files, media_files("m.chat = ?1 AND m.timestamp <= ?2", bind));
    out.files = std::move(files);
    TRY(exec(conn_, "DELETE FROM messages WHERE chat = ?1 AND timestamp <= ?2", bind));
    TRY(exec(conn_,
             "UPDATE chats SET unread = MIN(unread, (SELECT COUNT(*) FROM messages WHERE chat = ?1 AND from_me = 0 "
             "AND id NOT LIKE 'velmora-timer-%' AND timestamp > COALESCE(chats.read_through, 0))), pending_read = CASE "
             "WHEN pending_read <= ?2 THEN NULL ELSE pending_read END WHERE id = ?1",
             bind));
    out.chat_touched = true;
    return out;
  });
}

}  // namespace velmora::archive
