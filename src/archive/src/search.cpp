#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "internal/rows.h"
#include "velmora/archive/archive.h"

namespace velmora::archive {

namespace {

// The six texts a search looks at, joined by line feeds; SQLite's lower() folds ASCII letters only.
constexpr std::string_view kSearched =
    "lower(coalesce(json_extract(content, '$.text'), '') || char(10) || coalesce(json_extract(content, '$.caption'), "
    "'') || char(10) || coalesce(json_extract(content, '$.file_name'), '') || char(10) || "
    "coalesce(json_extract(content, '$.question'), '') || char(10) || coalesce(json_extract(content, "
    "'$.display_name'), '') || char(10) || coalesce(json_extract(content, '$.name'), ''))";

constexpr std::string_view kNewestFirst =
    " ORDER BY timestamp DESC, COALESCE(history_order, 9223372036854775807) DESC, rowid DESC";

Result<std::vector<StoredMessage>> collect_full(sql::Statement& stmt) {
  std::vector<StoredMessage> out;
  for (;;) {
    auto more = stmt.step();
    if (!more) return std::unexpected(std::move(more).error());
    if (!*more) return out;
    auto m = archive_internal::map_message_row(stmt.row(), archive_internal::RowShape::Full);
    if (!m) return std::unexpected(std::move(m).error());
    out.push_back(std::move(*m));
  }
}

}  // namespace

std::optional<std::string> like_pattern(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  int32_t start = 0;
  int32_t end = u.length();
  while (start < end && u_isUWhiteSpace(u.char32At(start))) start = u.moveIndex32(start, 1);
  while (end > start) {
    const int32_t before = u.moveIndex32(end, -1);
    if (!u_isUWhiteSpace(u.char32At(before))) break;
    end = before;
  }
  if (start >= end) return std::nullopt;
  icu::UnicodeString trimmed(u, start, end - start);
  trimmed.toLower(icu::Locale::getRoot());
  std::string lowered;
  trimmed.toUTF8String(lowered);
  std::string pattern = "%";
  for (const char c : lowered) {
    if (c == '\\' || c == '%' || c == '_') pattern.push_back('\\');
    pattern.push_back(c);
  }
  pattern.push_back('%');
  return pattern;
}

Result<std::vector<StoredMessage>> Archive::search_messages(std::string_view text, std::int64_t limit) {
  auto stmt = conn_.prepare("SELECT " + std::string(archive_internal::kFullColumns) +
                            " FROM messages WHERE json_valid(content) AND " + std::string(kSearched) +
                            " LIKE ?1 ESCAPE '\\'" + std::string(kNewestFirst) + " LIMIT ?2");
  if (!stmt) return std::unexpected(std::move(stmt).error());
  stmt->bind_opt_text(like_pattern(text)).bind_i64(limit);
  return collect_full(*stmt);
}

Result<std::vector<StoredMessage>> Archive::search_chat_messages(std::string_view chat, std::string_view text,
                                                                 std::optional<std::int64_t> from,
                                                                 std::optional<std::int64_t> to, std::int64_t limit) {
  auto stmt = conn_.prepare("SELECT " + std::string(archive_internal::kFullColumns) +
                            " FROM messages WHERE chat = ?1 AND timestamp >= ?2 AND timestamp < ?3 AND "
                            "json_valid(content) AND json_extract(content, '$.kind') != 'disappearing_timer' AND (?4 "
                            "IS NULL OR " +
                            std::string(kSearched) + " LIKE ?4 ESCAPE '\\')" + std::string(kNewestFirst) + " LIMIT ?5");
  if (!stmt) return std::unexpected(std::move(stmt).error());
  stmt->bind_text(chat)
      .bind_i64(from.value_or(std::numeric_limits<std::int64_t>::min()))
      .bind_i64(to.value_or(std::numeric_limits<std::int64_t>::max()))
      .bind_opt_text(like_pattern(text))
      .bind_i64(limit);
  return collect_full(*stmt);
}

Result<std::optional<std::string>> Archive::latest_live_location_id(std::string_view chat, std::string_view sender,
                                                                    std::int64_t since) {
  auto stmt = conn_.prepare(
      "SELECT id FROM messages WHERE chat = ?1 AND timestamp >= ?3 AND sender = ?2 AND json_extract(content, "
      "'$.kind') = 'livelocation' ORDER BY timestamp DESC LIMIT 1");
  if (!stmt) return std::unexpected(std::move(stmt).error());
  stmt->bind_text(chat).bind_text(sender).bind_i64(since);
  auto id = stmt->first([](const sql::Row& r) { return archive_internal::strict_text(r, 0); });
  if (!id) return std::unexpected(std::move(id).error());
  return std::move(*id);
}

Result<std::optional<std::string>> Archive::sole_live_location_id(std::string_view chat, std::string_view sender,
                                                                  std::int64_t since) {
  auto stmt = conn_.prepare(
      "SELECT id FROM messages WHERE chat = ?1 AND timestamp >= ?3 AND sender = ?2 AND json_extract(content, "
      "'$.kind') = 'livelocation' ORDER BY timestamp DESC LIMIT 2");
  if (!stmt) return std::unexpected(std::move(stmt).error());
  stmt->bind_text(chat).bind_text(sender).bind_i64(since);
  auto ids = stmt->collect([](const sql::Row& r) { return archive_internal::strict_text(r, 0); });
  if (!ids) return std::unexpected(std::move(ids).error());
  if (ids->size() != 1) return std::optional<std::string>();
  return std::optional<std::string>(std::move(ids->front()));
}

}  // namespace velmora::archive
