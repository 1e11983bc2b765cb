#include "internal/rows.h"
#include "internal/support.h"
#include "velmora/archive/archive.h"

namespace velmora::archive {

using archive_internal::exec;
using archive_internal::lift;
using archive_internal::strict_i64;
using archive_internal::strict_opt_blob;
using archive_internal::strict_opt_text;
using archive_internal::strict_text;

namespace {

void bind_action(sql::Statement& s, const std::optional<std::span<const std::uint8_t>>& action) {
  if (action) {
    s.bind_blob(*action);
  } else {
    s.bind_null();
  }
}

archive_internal::SqlResult<FavoriteStickerState> read_favorite_sticker(const sql::Row& r, int col) {
  FavoriteStickerState state;
  auto favorite = strict_i64(r, col);
  if (!favorite) return std::unexpected(std::move(favorite).error());
  auto updated_at = strict_i64(r, col + 1);
  if (!updated_at) return std::unexpected(std::move(updated_at).error());
  auto action = strict_opt_blob(r, col + 2);
  if (!action) return std::unexpected(std::move(action).error());
  auto pushed = strict_i64(r, col + 3);
  if (!pushed) return std::unexpected(std::move(pushed).error());
  state.favorite = *favorite != 0;
  state.updated_at = *updated_at;
  state.action = std::move(*action);
  state.pushed = *pushed != 0;
  return state;
}

std::vector<std::uint8_t> blob_or_empty(std::optional<std::vector<std::uint8_t>> blob) {
  return blob ? std::move(*blob) : std::vector<std::uint8_t>{};
}

}  // namespace

Result<std::vector<RecentSticker>> Archive::recent_stickers() {
  auto stmt = conn_.prepare(
      "SELECT hash, raw, last_used, path FROM stickers ORDER BY last_used DESC, weight DESC "
      "LIMIT 120");
  if (!stmt) return std::unexpected(std::move(stmt).error());
  return lift(stmt->collect([](const sql::Row& r) -> archive_internal::SqlResult<RecentSticker> {
    auto hash = strict_text(r, 0);
    if (!hash) return std::unexpected(std::move(hash).error());
    auto raw = strict_opt_blob(r, 1);
    if (!raw) return std::unexpected(std::move(raw).error());
    auto last_used = strict_i64(r, 2);
    if (!last_used) return std::unexpected(std::move(last_used).error());
    auto path = strict_opt_text(r, 3);
    if (!path) return std::unexpected(std::move(path).error());
    return RecentSticker{std::move(*hash), blob_or_empty(std::move(*raw)), *last_used, std::move(*path)};
  }));
}

Result<void> Archive::store_recent_sticker(std::string_view hash, std::span<const std::uint8_t> raw,
                                           std::int64_t last_used, float weight) {
  TRY(exec(conn_,
           "INSERT INTO stickers (hash, raw, last_used, weight) VALUES (?1, ?2, ?3, ?4) ON CONFLICT(hash) DO UPDATE "
           "SET raw = excluded.raw, last_used = MAX(stickers.last_used, excluded.last_used), weight = excluded.weight",
           [&](sql::Statement& s) {
             s.bind_text(hash).bind_blob(raw).bind_i64(last_used).bind_f64(static_cast<double>(weight));
           }));
  return {};
}

Result<void> Archive::set_sticker_path(std::string_view hash, std::string_view path) {
  TRY(exec(conn_, "UPDATE stickers SET path = ?2 WHERE hash = ?1",
           [&](sql::Statement& s) { s.bind_text(hash).bind_text(path); }));
  return {};
}

Result<void> Archive::remove_recent_sticker(std::string_view hash, std::int64_t removed_at) {
  auto bind = [&](sql::Statement& s) { s.bind_text(hash).bind_i64(removed_at); };
  TRY(exec(conn_, "DELETE FROM stickers WHERE hash = ?1 AND last_used <= ?2", bind));
  TRY(exec(conn_,
           "INSERT INTO removed_recent_stickers (hash, removed_at) VALUES (?1, ?2) ON CONFLICT(hash) DO UPDATE SET "
           "removed_at = MAX(removed_recent_stickers.removed_at, excluded.removed_at)",
           bind));
  return {};
}

Result<std::map<std::string, std::int64_t>> Archive::removed_recent_stickers() {
  auto stmt = conn_.prepare("SELECT hash, removed_at FROM removed_recent_stickers");
  if (!stmt) return std::unexpected(std::move(stmt).error());
  TRY_ASSIGN(
      rows,
      lift(stmt->collect([](const sql::Row& r) -> archive_internal::SqlResult<std::pair<std::string, std::int64_t>> {
        auto hash = strict_text(r, 0);
        if (!hash) return std::unexpected(std::move(hash).error());
        auto at = strict_i64(r, 1);
        if (!at) return std::unexpected(std::move(at).error());
        return std::pair{std::move(*hash), *at};
      })));
  return std::map<std::string, std::int64_t>(std::make_move_iterator(rows.begin()),
                                             std::make_move_iterator(rows.end()));
}

Result<std::optional<FavoriteStickerState>> Archive::favorite_sticker(std::string_view hash) {
  auto stmt = conn_.prepare("SELECT favorite, updated_at, action, pushed FROM favorite_stickers WHERE hash = ?1");
  if (!stmt) return std::unexpected(std::move(stmt).error());
  stmt->bind_text(hash);
  TRY_ASSIGN(row, lift(stmt->first([](const sql::Row& r) { return read_favorite_sticker(r, 0); })));
  if (row) row->hash = std::string(hash);
  return row;
}

Result<void> Archive::store_favorite_sticker(std::string_view hash, bool favorite, std::int64_t updated_at,
                                             std::optional<std::span<const std::uint8_t>> action, bool pushed) {
  TRY(exec(conn_,
           "INSERT INTO favorite_stickers (hash, favorite, updated_at, action, pushed) VALUES (?1, ?2, ?3, ?4, ?5) ON "
           "CONFLICT(hash) DO UPDATE SET favorite = excluded.favorite, updated_at = excluded.updated_at, action = "
           "COALESCE(excluded.action, favorite_stickers.action), pushed = excluded.pushed",
           [&](sql::Statement& s) {
             s.bind_text(hash).bind_bool(favorite).bind_i64(updated_at);
             bind_action(s, action);
             s.bind_bool(pushed);
           }));
  return {};
}

Result<std::vector<FavoriteStickerState>> Archive::unpushed_favorite_stickers() {
  auto stmt = conn_.prepare(
      "SELECT hash, favorite, updated_at, action, pushed FROM favorite_stickers WHERE pushed = 0 ORDER BY "
      "updated_at");
  if (!stmt) return std::unexpected(std::move(stmt).error());
  return lift(stmt->collect([](const sql::Row& r) -> archive_internal::SqlResult<FavoriteStickerState> {
    auto hash = strict_text(r, 0);
    if (!hash) return std::unexpected(std::move(hash).error());
    auto state = read_favorite_sticker(r, 1);
    if (state) state->hash = std::move(*hash);
    return state;
  }));
}

Result<void> Archive::mark_favorite_sticker_pushed(std::string_view hash, std::int64_t updated_at,
                                                   std::optional<std::span<const std::uint8_t>> action) {
  TRY(exec(conn_,
           "UPDATE favorite_stickers SET pushed = 1, action = COALESCE(?3, action) WHERE hash = ?1 AND updated_at = "
           "?2",
           [&](sql::Statement& s) {
             s.bind_text(hash).bind_i64(updated_at);
             bind_action(s, action);
           }));
  return {};
}

Result<std::vector<std::string>> Archive::pushed_favorite_sticker_hashes() {
  auto stmt = conn_.prepare("SELECT hash FROM favorite_stickers WHERE favorite = 1 AND pushed = 1 ORDER BY updated_at");
  if (!stmt) return std::unexpected(std::move(stmt).error());
  return lift(stmt->collect([](const sql::Row& r) { return strict_text(r, 0); }));
}

Result<std::vector<StickerFile>> Archive::sticker_files(std::int64_t limit, bool from_me) {
  auto stmt = conn_.prepare(
      "SELECT json_extract(content, '$.media.path') AS path, MAX(timestamp), raw FROM messages WHERE "
      "json_extract(content, '$.kind') = 'sticker' AND path IS NOT NULL AND from_me = ?2 AND (from_me OR NOT EXISTS "
      "(SELECT 1 FROM chats WHERE chats.id = messages.chat AND chats.locked)) GROUP BY path ORDER BY 2 DESC LIMIT ?1");
  if (!stmt) return std::unexpected(std::move(stmt).error());
  stmt->bind_i64(limit).bind_bool(from_me);
  return lift(stmt->collect([](const sql::Row& r) -> archive_internal::SqlResult<StickerFile> {
    auto path = strict_text(r, 0);
    if (!path) return std::unexpected(std::move(path).error());
    auto at = strict_i64(r, 1);
    if (!at) return std::unexpected(std::move(at).error());
    auto raw = strict_opt_blob(r, 2);
    if (!raw) return std::unexpected(std::move(raw).error());
    return StickerFile{std::move(*path), *at, std::move(*raw)};
  }));
}

Result<std::vector<std::vector<std::uint8_t>>> Archive::sticker_message_payloads(std::int64_t limit) {
  auto stmt = conn_.prepare(
      "SELECT raw FROM messages WHERE json_extract(content, '$.kind') = 'sticker' AND raw IS NOT NULL ORDER BY "
      "timestamp DESC LIMIT ?1");
  if (!stmt) return std::unexpected(std::move(stmt).error());
  stmt->bind_i64(limit);
  return lift(stmt->collect([](const sql::Row& r) -> archive_internal::SqlResult<std::vector<std::uint8_t>> {
    auto raw = strict_opt_blob(r, 0);
    if (!raw) return std::unexpected(std::move(raw).error());
    return blob_or_empty(std::move(*raw));
  }));
}

Result<std::vector<std::pair<std::string, std::string>>> Archive::sent_stickers_without_file(std::int64_t limit) {
  auto stmt = conn_.prepare(
      "SELECT chat, id FROM messages WHERE json_extract(content, '$.kind') = 'sticker' AND json_extract(content, "
      "'$.media.path') IS NULL AND raw IS NOT NULL AND from_me = 1 ORDER BY timestamp DESC LIMIT ?1");
  if (!stmt) return std::unexpected(std::move(stmt).error());
  stmt->bind_i64(limit);
  return lift(stmt->collect([](const sql::Row& r) -> archive_internal::SqlResult<std::pair<std::string, std::string>> {
    auto chat = strict_text(r, 0);
    if (!chat) return std::unexpected(std::move(chat).error());
    auto id = strict_text(r, 1);
    if (!id) return std::unexpected(std::move(id).error());
    return std::pair{std::move(*chat), std::move(*id)};
  }));
}

}  // namespace velmora::archive
