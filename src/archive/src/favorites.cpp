#include <algorithm>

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

constexpr std::string_view kAppendFavorite =
    "INSERT OR IGNORE INTO favorites (chat, jid, position) VALUES (?1, ?1, (SELECT COALESCE(MAX(position), -1) + 1 "
    "FROM favorites))";
constexpr std::string_view kDropFavorite = "DELETE FROM favorites WHERE chat = ?1";
constexpr std::string_view kSyncedAtKey = "favorites_synced_at";

}  // namespace

Result<bool> Archive::set_chat_favorite(std::string_view chat, bool favorite) {
  return in_batch([&]() -> Result<bool> {
    TRY_ASSIGN(n,
               exec(conn_, favorite ? kAppendFavorite : kDropFavorite, [&](sql::Statement& s) { s.bind_text(chat); }));
    if (n == 0) return false;
    TRY(exec(conn_, "INSERT INTO favorite_changes (chat, favorite) VALUES (?1, ?2)",
             [&](sql::Statement& s) { s.bind_text(chat).bind_bool(favorite); }));
    return true;
  });
}

Result<std::vector<std::pair<std::string, std::string>>> Archive::favorites() {
  auto stmt = conn_.prepare("SELECT chat, jid FROM favorites ORDER BY position, chat");
  if (!stmt) return std::unexpected(std::move(stmt).error());
  return lift(stmt->collect([](const sql::Row& r) -> archive_internal::SqlResult<std::pair<std::string, std::string>> {
    auto chat = strict_text(r, 0);
    if (!chat) return std::unexpected(std::move(chat).error());
    auto jid = strict_text(r, 1);
    if (!jid) return std::unexpected(std::move(jid).error());
    return std::pair{std::move(*chat), std::move(*jid)};
  }));
}

Result<std::optional<std::int64_t>> Archive::last_favorite_change() {
  auto stmt = conn_.prepare("SELECT MAX(seq) FROM favorite_changes");
  if (!stmt) return std::unexpected(std::move(stmt).error());
  TRY_ASSIGN(row, lift(stmt->first([](const sql::Row& r) { return strict_opt_i64(r, 0); })));
  return row ? *row : std::nullopt;
}

Result<std::optional<std::int64_t>> Archive::favorites_synced_at() {
  TRY_ASSIGN(text, meta(kSyncedAtKey));
  if (!text) return std::optional<std::int64_t>{};
  return archive_internal::decimal_i64(*text);
}

Result<void> Archive::acknowledge_favorite_changes(std::int64_t seq, std::int64_t at) {
  return in_batch([&]() -> Result<void> {
    TRY(exec(conn_, "DELETE FROM favorite_changes WHERE seq <= ?1", [&](sql::Statement& s) { s.bind_i64(seq); }));
    TRY_ASSIGN(stored, favorites_synced_at());
    return set_meta(kSyncedAtKey, std::to_string(stored ? std::max(*stored, at) : at));
  });
}

Result<std::optional<std::vector<std::string>>> Archive::replace_favorites(
    std::span<const std::pair<std::string, std::string>> list, std::int64_t at) {
  using Changed = std::optional<std::vector<std::string>>;
  TRY_ASSIGN(stored, favorites_synced_at());
  if (stored && at < *stored) return Changed{};
  return in_batch([&]() -> Result<Changed> {
    TRY_ASSIGN(before, favorites());
    TRY(exec(conn_, "DELETE FROM favorites", [](sql::Statement&) {}));
    std::vector<std::string> inserted;
    for (const auto& [chat, jid] : list) {
      if (std::ranges::find(inserted, chat) != inserted.end()) continue;
      TRY(exec(conn_, "INSERT INTO favorites (chat, jid, position) VALUES (?1, ?2, ?3)", [&](sql::Statement& s) {
        s.bind_text(chat).bind_text(jid).bind_i64(static_cast<std::int64_t>(inserted.size()));
      }));
      inserted.push_back(chat);
    }
    std::vector<std::pair<std::string, bool>> journal;
    {
      auto stmt = conn_.prepare("SELECT chat, favorite FROM favorite_changes ORDER BY seq");
      if (!stmt) return std::unexpected(std::move(stmt).error());
      TRY_ASSIGN(rows,
                 lift(stmt->collect([](const sql::Row& r) -> archive_internal::SqlResult<std::pair<std::string, bool>> {
                   auto chat = strict_text(r, 0);
                   if (!chat) return std::unexpected(std::move(chat).error());
                   auto favorite = strict_i64(r, 1);
                   if (!favorite) return std::unexpected(std::move(favorite).error());
                   return std::pair{std::move(*chat), *favorite != 0};
                 })));
      journal = std::move(rows);
    }
    for (const auto& [chat, favorite] : journal) {
      TRY(exec(conn_, favorite ? kAppendFavorite : kDropFavorite, [&](sql::Statement& s) { s.bind_text(chat); }));
    }
    TRY(set_meta(kSyncedAtKey, std::to_string(at)));
    TRY_ASSIGN(after, favorites());
    std::vector<std::string> chats;
    for (const auto* side : {&before, &after}) {
      for (const auto& entry : *side) {
        if (std::ranges::find(chats, entry.first) == chats.end()) chats.push_back(entry.first);
      }
    }
    return Changed{std::move(chats)};
  });
}

}  // namespace velmora::archive
