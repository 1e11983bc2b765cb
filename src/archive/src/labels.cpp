#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "internal/rows.h"
#include "internal/support.h"
#include "velmora/archive/archive.h"

namespace velmora::archive {

using archive_internal::exec;
using archive_internal::lift;
using archive_internal::strict_i64;
using archive_internal::strict_text;

namespace {

constexpr std::size_t kMaxLabels = 20;
constexpr int32_t kMaxLabelName = 32;
constexpr std::string_view kDefaultLabelColor = "#3b82f6";

// Trimmed of Unicode white space at both ends and cut to its first 32 scalar values.
std::string label_name(std::string_view name) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  int32_t start = 0;
  int32_t end = u.length();
  while (start < end && u_isUWhiteSpace(u.char32At(start))) start = u.moveIndex32(start, 1);
  while (end > start && u_isUWhiteSpace(u.char32At(u.moveIndex32(end, -1)))) end = u.moveIndex32(end, -1);
  const int32_t cut = u.moveIndex32(start, kMaxLabelName);
  std::string out;
  u.tempSubStringBetween(start, std::min(end, cut)).toUTF8String(out);
  return out;
}

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

Result<std::int64_t> count_of(sql::Connection& conn, std::string_view text,
                              const std::function<void(sql::Statement&)>& bind) {
  auto stmt = conn.prepare(text);
  if (!stmt) return std::unexpected(std::move(stmt).error());
  bind(*stmt);
  TRY_ASSIGN(row, lift(stmt->first([](const sql::Row& r) { return strict_i64(r, 0); })));
  return row.value_or(0);
}

}  // namespace

std::string normalize_label_color(std::string_view color) {
  // Unicode white space beyond ASCII would make the text fail the hex test anyway.
  while (!color.empty() && is_white(color.front())) color.remove_prefix(1);
  while (!color.empty() && is_white(color.back())) color.remove_suffix(1);
  while (!color.empty() && color.front() == '#') color.remove_prefix(1);
  std::string digits;
  if (color.size() == 3) {
    for (const char c : color) digits.append(2, c);
  } else if (color.size() == 6) {
    digits = color;
  } else {
    return std::string(kDefaultLabelColor);
  }
  std::string out = "#";
  for (const char c : digits) {
    if (c >= '0' && c <= '9') {
      out += c;
    } else if (c >= 'a' && c <= 'f') {
      out += c;
    } else if (c >= 'A' && c <= 'F') {
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      return std::string(kDefaultLabelColor);
    }
  }
  return out;
}

Result<std::vector<LocalLabel>> Archive::local_labels() {
  auto stmt = conn_.prepare("SELECT id, name, color, created_at FROM local_labels ORDER BY created_at ASC, rowid ASC");
  if (!stmt) return std::unexpected(std::move(stmt).error());
  return lift(stmt->collect([](const sql::Row& r) -> archive_internal::SqlResult<LocalLabel> {
    LocalLabel label;
    std::string* texts[] = {&label.id, &label.name, &label.color};
    for (int col = 0; col < 3; ++col) {
      auto t = strict_text(r, col);
      if (!t) return std::unexpected(std::move(t).error());
      *texts[col] = std::move(*t);
    }
    auto at = strict_i64(r, 3);
    if (!at) return std::unexpected(std::move(at).error());
    label.created_at = *at;
    return label;
  }));
}

Result<std::vector<std::string>> Archive::chat_label_ids(std::string_view chat) {
  auto stmt = conn_.prepare(
      "SELECT local_chat_labels.label FROM local_chat_labels JOIN local_labels ON local_labels.id = "
      "local_chat_labels.label WHERE local_chat_labels.chat = ?1 ORDER BY local_labels.created_at ASC, "
      "local_labels.rowid ASC");
  if (!stmt) return std::unexpected(std::move(stmt).error());
  stmt->bind_text(chat);
  return lift(stmt->collect([](const sql::Row& r) { return strict_text(r, 0); }));
}

Result<std::optional<LocalLabel>> Archive::create_local_label(std::string_view name, std::string_view color,
                                                              std::int64_t created_at) {
  const std::string clean = label_name(name);
  if (clean.empty()) return std::optional<LocalLabel>{};
  TRY_ASSIGN(existing, local_labels());
  if (existing.size() >= kMaxLabels) return std::optional<LocalLabel>{};
  TRY_ASSIGN(taken, count_of(conn_, "SELECT COUNT(*) FROM local_labels WHERE lower(name) = lower(?1)",
                             [&](sql::Statement& s) { s.bind_text(clean); }));
  if (taken > 0) return std::optional<LocalLabel>{};
  TRY_ASSIGN(id, new_label_id(created_at));
  LocalLabel label{std::move(id), clean, normalize_label_color(color), created_at};
  TRY(exec(conn_, "INSERT INTO local_labels (id, name, color, created_at) VALUES (?1, ?2, ?3, ?4)",
           [&](sql::Statement& s) {
             s.bind_text(label.id).bind_text(label.name).bind_text(label.color).bind_i64(label.created_at);
           }));
  return std::optional(std::move(label));
}

Result<std::string> Archive::new_label_id(std::int64_t created_at) {
  const std::string base = "label-" + std::to_string(created_at);
  for (int counter = 0; counter <= 999; ++counter) {
    const std::string candidate = counter == 0 ? base : base + "-" + std::to_string(counter);
    TRY_ASSIGN(n, count_of(conn_, "SELECT COUNT(*) FROM local_labels WHERE id = ?1",
                           [&](sql::Statement& s) { s.bind_text(candidate); }));
    if (n == 0) return candidate;
  }
  // More than a thousand labels of one second cannot exist under the limit of twenty.
  return base + "-1000";
}

Result<bool> Archive::update_local_label(std::string_view id, std::string_view name, std::string_view color) {
  const std::string clean = label_name(name);
  if (clean.empty()) return false;
  TRY_ASSIGN(taken, count_of(conn_, "SELECT COUNT(*) FROM local_labels WHERE lower(name) = lower(?1) AND id <> ?2",
                             [&](sql::Statement& s) { s.bind_text(clean).bind_text(id); }));
  if (taken > 0) return false;
  const std::string hex = normalize_label_color(color);
  TRY_ASSIGN(n, exec(conn_, "UPDATE local_labels SET name = ?2, color = ?3 WHERE id = ?1",
                     [&](sql::Statement& s) { s.bind_text(id).bind_text(clean).bind_text(hex); }));
  return n > 0;
}

Result<bool> Archive::delete_local_label(std::string_view id) {
  return in_batch([&]() -> Result<bool> {
    auto bind = [&](sql::Statement& s) { s.bind_text(id); };
    TRY(exec(conn_, "DELETE FROM local_chat_labels WHERE label = ?1", bind));
    TRY_ASSIGN(n, exec(conn_, "DELETE FROM local_labels WHERE id = ?1", bind));
    return n > 0;
  });
}

Result<void> Archive::set_chat_labels(std::string_view chat, std::span<const std::string> labels) {
  return in_batch([&]() -> Result<void> {
    TRY(exec(conn_, "DELETE FROM local_chat_labels WHERE chat = ?1", [&](sql::Statement& s) { s.bind_text(chat); }));
    for (const auto& label : labels) {
      TRY(exec(conn_,
               "INSERT OR IGNORE INTO local_chat_labels (chat, label) SELECT ?1, id FROM local_labels WHERE id = ?2",
               [&](sql::Statement& s) { s.bind_text(chat).bind_text(label); }));
    }
    return {};
  });
}

}  // namespace velmora::archive
