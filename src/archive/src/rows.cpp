#include "internal/rows.h"

namespace velmora::archive_internal {

namespace {

sql::Error wrong_type(int col, sql::StorageClass got, std::string_view wanted) {
  static constexpr std::string_view kNames[] = {"", "Integer", "Real", "Text", "Blob", "Null"};
  return sql::Error::conversion("Invalid column type " + std::string(kNames[static_cast<int>(got)]) +
                                " at index: " + std::to_string(col) + ", expected " + std::string(wanted));
}

SqlResult<sql::StorageClass> class_of(const sql::Row& row, int col) { return row.storage_class(col); }

}  // namespace

SqlResult<std::optional<std::string>> strict_opt_text(const sql::Row& row, int col) {
  auto c = class_of(row, col);
  if (!c) return std::unexpected(std::move(c).error());
  if (*c == sql::StorageClass::Null) return std::optional<std::string>();
  if (*c != sql::StorageClass::Text) return std::unexpected(wrong_type(col, *c, "Text"));
  auto text = row.text(col);
  if (!text) return std::unexpected(std::move(text).error());
  return std::optional<std::string>(std::move(*text));
}

SqlResult<std::string> strict_text(const sql::Row& row, int col) {
  auto c = class_of(row, col);
  if (!c) return std::unexpected(std::move(c).error());
  if (*c != sql::StorageClass::Text) return std::unexpected(wrong_type(col, *c, "Text"));
  return row.text(col);
}

SqlResult<std::optional<std::int64_t>> strict_opt_i64(const sql::Row& row, int col) {
  auto c = class_of(row, col);
  if (!c) return std::unexpected(std::move(c).error());
  if (*c == sql::StorageClass::Null) return std::optional<std::int64_t>();
  if (*c != sql::StorageClass::Integer) return std::unexpected(wrong_type(col, *c, "Integer"));
  auto v = row.i64(col);
  if (!v) return std::unexpected(std::move(v).error());
  return std::optional<std::int64_t>(*v);
}

SqlResult<std::int64_t> strict_i64(const sql::Row& row, int col) {
  auto c = class_of(row, col);
  if (!c) return std::unexpected(std::move(c).error());
  if (*c != sql::StorageClass::Integer) return std::unexpected(wrong_type(col, *c, "Integer"));
  return row.i64(col);
}

SqlResult<std::optional<std::vector<std::uint8_t>>> strict_opt_blob(const sql::Row& row, int col) {
  auto c = class_of(row, col);
  if (!c) return std::unexpected(std::move(c).error());
  if (*c == sql::StorageClass::Null) return std::optional<std::vector<std::uint8_t>>();
  if (*c != sql::StorageClass::Blob) return std::unexpected(wrong_type(col, *c, "Blob"));
  auto v = row.blob(col);
  if (!v) return std::unexpected(std::move(v).error());
  return std::optional<std::vector<std::uint8_t>>(std::move(*v));
}

SqlResult<std::optional<double>> strict_opt_real(const sql::Row& row, int col) {
  auto c = class_of(row, col);
  if (!c) return std::unexpected(std::move(c).error());
  if (*c == sql::StorageClass::Null) return std::optional<double>();
  if (*c != sql::StorageClass::Float && *c != sql::StorageClass::Integer) {
    return std::unexpected(wrong_type(col, *c, "Real"));
  }
  auto v = row.f64(col);
  if (!v) return std::unexpected(std::move(v).error());
  return std::optional<double>(*v);
}

content::Content content_or_unreadable(std::string_view text) {
  auto parsed = content::parse_content_json(text);
  if (parsed) return std::move(*parsed);
  return content::kind::Unsupported{"unreadable"};
}

SqlResult<archive::StoredMessage> map_message_row(const sql::Row& row, RowShape shape, std::string_view chat,
                                                  std::string_view id) {
  archive::StoredMessage m;
  int col = 0;
  if (shape == RowShape::Full) {
    auto c = strict_text(row, col++);
    if (!c) return std::unexpected(std::move(c).error());
    m.chat = std::move(*c);
  } else {
    m.chat = std::string(chat);
  }
  if (shape != RowShape::Single) {
    auto i = strict_text(row, col++);
    if (!i) return std::unexpected(std::move(i).error());
    m.id = std::move(*i);
  } else {
    m.id = std::string(id);
  }
#define VELMORA_READ(var, expr) \
  auto var = (expr);            \
  if (!var) return std::unexpected(std::move(var).error());
  VELMORA_READ(sender, strict_text(row, col++));
  VELMORA_READ(sender_name, strict_opt_text(row, col++));
  VELMORA_READ(from_me, strict_i64(row, col++));
  VELMORA_READ(timestamp, strict_i64(row, col++));
  VELMORA_READ(content_text, strict_text(row, col++));
  VELMORA_READ(status, strict_i64(row, col++));
  VELMORA_READ(quoted, strict_opt_text(row, col++));
  VELMORA_READ(reactions, strict_text(row, col++));
  VELMORA_READ(edited, strict_i64(row, col++));
  VELMORA_READ(thumbnail, strict_opt_blob(row, col++));
  VELMORA_READ(mentions, strict_text(row, col++));
  VELMORA_READ(forwarded, strict_i64(row, col++));
  VELMORA_READ(delivered_at, strict_opt_i64(row, col++));
  VELMORA_READ(read_at, strict_opt_i64(row, col++));
  VELMORA_READ(history_order, strict_opt_i64(row, col++));
#undef VELMORA_READ
  m.sender = std::move(*sender);
  m.sender_name = std::move(*sender_name);
  m.from_me = *from_me != 0;
  m.timestamp = *timestamp;
  m.content = content_or_unreadable(*content_text);
  m.status = archive::status_from_stored(*status);
  if (*quoted) m.quoted = content::parse_quoted_reference(std::move(**quoted));
  if (auto r = content::parse_reactions_json(*reactions)) m.reactions = std::move(*r);
  if (auto r = content::parse_mentions(*mentions)) m.mentions = std::move(*r);
  m.edited = *edited != 0;
  m.thumbnail = std::move(*thumbnail);
  m.forwarded = *forwarded != 0;
  m.delivered_at = *delivered_at;
  m.read_at = *read_at;
  m.history_order = *history_order;
  return m;
}

}  // namespace velmora::archive_internal
