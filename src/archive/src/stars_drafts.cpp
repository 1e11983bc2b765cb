#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "internal/rows.h"
#include "internal/support.h"
#include "velmora/archive/archive.h"

namespace velmora::archive {

using archive_internal::lift;
using archive_internal::strict_i64;
using archive_internal::strict_text;

namespace {

bool blank(std::string_view text) {
  const icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  for (int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1)) {
    if (!u_isUWhiteSpace(u.char32At(i))) return false;
  }
  return true;
}

}  // namespace

Result<bool> Archive::store_star(std::string_view chat, std::string_view id, bool starred, std::int64_t starred_at,
                                 bool full_sync) {
  auto stmt = conn_.prepare(
      "INSERT INTO stars (chat, id, starred, starred_at) VALUES (?1, ?2, ?3, ?4) ON CONFLICT(chat, id) DO UPDATE SET "
      "starred = excluded.starred, starred_at = excluded.starred_at WHERE excluded.starred_at > stars.starred_at OR "
      "(excluded.starred_at = stars.starred_at AND ?5 = 0)");
  if (!stmt) return std::unexpected(std::move(stmt).error());
  stmt->bind_text(chat).bind_text(id).bind_bool(starred).bind_i64(starred_at).bind_bool(full_sync);
  auto n = stmt->execute();
  if (!n) return std::unexpected(std::move(n).error());
  return *n > 0;
}

Result<std::vector<std::string>> Archive::starred_ids(std::string_view chat) {
  auto stmt = conn_.prepare("SELECT id FROM stars WHERE chat = ?1 AND starred = 1");
  if (!stmt) return std::unexpected(std::move(stmt).error());
  stmt->bind_text(chat);
  return lift(stmt->collect([](const sql::Row& r) { return strict_text(r, 0); }));
}

Result<std::vector<std::pair<StoredMessage, std::int64_t>>> Archive::starred_messages(std::int64_t limit) {
  struct Star {
    std::int64_t at;
    std::string chat;
    std::string id;
  };
  std::vector<Star> stars;
  {
    auto stmt = conn_.prepare(
        "SELECT s.starred_at, s.chat, s.id FROM stars s JOIN chats c ON c.id = s.chat AND c.locked = 0 WHERE "
        "s.starred = 1 ORDER BY s.starred_at DESC, s.rowid DESC LIMIT ?1");
    if (!stmt) return std::unexpected(std::move(stmt).error());
    stmt->bind_i64(limit);
    TRY_ASSIGN(rows, lift(stmt->collect([](const sql::Row& r) -> archive_internal::SqlResult<Star> {
                 auto at = strict_i64(r, 0);
                 if (!at) return std::unexpected(std::move(at).error());
                 auto chat = strict_text(r, 1);
                 if (!chat) return std::unexpected(std::move(chat).error());
                 auto id = strict_text(r, 2);
                 if (!id) return std::unexpected(std::move(id).error());
                 return Star{*at, std::move(*chat), std::move(*id)};
               })));
    stars = std::move(rows);
  }
  std::vector<std::pair<StoredMessage, std::int64_t>> out;
  for (const auto& star : stars) {
    TRY_ASSIGN(m, message(star.chat, star.id));
    if (!m || std::holds_alternative<content::kind::Revoked>(m->content)) continue;
    out.emplace_back(std::move(*m), star.at);
  }
  return out;
}

Result<void> Archive::save_draft(std::string_view chat, std::string_view text, std::int64_t updated_at) {
  if (blank(text)) return delete_draft(chat);
  auto stmt = conn_.prepare(
      "INSERT INTO drafts (chat, text, updated_at) VALUES (?1, ?2, ?3) ON CONFLICT(chat) DO UPDATE SET text = "
      "excluded.text, updated_at = excluded.updated_at");
  if (!stmt) return std::unexpected(std::move(stmt).error());
  stmt->bind_text(chat).bind_text(text).bind_i64(updated_at);
  if (auto done = stmt->execute(); !done) return std::unexpected(std::move(done).error());
  return {};
}

Result<void> Archive::delete_draft(std::string_view chat) {
  auto stmt = conn_.prepare("DELETE FROM drafts WHERE chat = ?1");
  if (!stmt) return std::unexpected(std::move(stmt).error());
  stmt->bind_text(chat);
  if (auto done = stmt->execute(); !done) return std::unexpected(std::move(done).error());
  return {};
}

Result<std::vector<std::pair<std::string, std::string>>> Archive::drafts() {
  auto stmt = conn_.prepare("SELECT chat, text FROM drafts");
  if (!stmt) return std::unexpected(std::move(stmt).error());
  return lift(stmt->collect([](const sql::Row& r) -> archive_internal::SqlResult<std::pair<std::string, std::string>> {
    auto chat = strict_text(r, 0);
    if (!chat) return std::unexpected(std::move(chat).error());
    auto text = strict_text(r, 1);
    if (!text) return std::unexpected(std::move(text).error());
    return std::pair{std::move(*chat), std::move(*text)};
  }));
}

}  // namespace velmora::archive
