// Reading archive rows under strict storage classes (TEXT only as text, INTEGER only as integer, BLOB only
// as bytes; NULL only where the column allows it), and the one mapping of a message row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvalis/sqlite_storage/sql/connection.h"
#include "velmora/archive/archive_key.h"
#include "velmora/archive/records.h"

namespace velmora::archive_internal {

namespace sql = orvalis::sqlite_storage::sql;
template <typename T>
using SqlResult = std::expected<T, sql::Error>;

[[nodiscard]] SqlResult<std::string> strict_text(const sql::Row& row, int col);
[[nodiscard]] SqlResult<std::optional<std::string>> strict_opt_text(const sql::Row& row, int col);
[[nodiscard]] SqlResult<std::int64_t> strict_i64(const sql::Row& row, int col);
[[nodiscard]] SqlResult<std::optional<std::int64_t>> strict_opt_i64(const sql::Row& row, int col);
[[nodiscard]] SqlResult<std::optional<std::vector<std::uint8_t>>> strict_opt_blob(const sql::Row& row, int col);
[[nodiscard]] SqlResult<std::optional<double>> strict_opt_real(const sql::Row& row, int col);

// The seventeen columns in order; the page row drops `chat`, the single row drops `chat` and `id`.
inline constexpr std::string_view kSingleColumns =
    "sender, sender_name, from_me, timestamp, content, status, quoted, reactions, edited, thumbnail, mentions, "
    "forwarded, delivered_at, read_at, history_order";
inline constexpr std::string_view kPageColumns =
    "id, sender, sender_name, from_me, timestamp, content, status, quoted, reactions, edited, thumbnail, mentions, "
    "forwarded, delivered_at, read_at, history_order";
inline constexpr std::string_view kFullColumns =
    "chat, id, sender, sender_name, from_me, timestamp, content, status, quoted, reactions, edited, thumbnail, "
    "mentions, forwarded, delivered_at, read_at, history_order";

enum class RowShape : std::uint8_t { Full, Page, Single };

// Maps a row of the given shape; `chat` and `id` fill what the shape leaves out.
[[nodiscard]] SqlResult<archive::StoredMessage> map_message_row(const sql::Row& row, RowShape shape,
                                                                std::string_view chat = {}, std::string_view id = {});
// A stored content text; one that does not parse is the unsupported "unreadable" content.
[[nodiscard]] content::Content content_or_unreadable(std::string_view text);

// The chat-list row of one chat on any connection to the archive (the worker's, or an export's own).
[[nodiscard]] archive::Result<std::optional<archive::ChatRow>> chat_on(sql::Connection& conn, std::string_view id);

}  // namespace velmora::archive_internal
