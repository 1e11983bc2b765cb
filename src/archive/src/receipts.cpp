#include <chrono>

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

std::int64_t receipt_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The status and the three times summed over a message's receipt rows; the status is none without rows.
struct ReceiptSummary {
  std::optional<std::int64_t> status;
  std::optional<std::int64_t> delivered_at;
  std::optional<std::int64_t> read_at;
  std::optional<std::int64_t> played_at;
};

Result<ReceiptSummary> summarise(sql::Connection& conn, std::string_view text, std::string_view chat,
                                 std::string_view id) {
  auto stmt = conn.prepare(text);
  if (!stmt) return std::unexpected(std::move(stmt).error());
  stmt->bind_text(chat).bind_text(id);
  TRY_ASSIGN(row, lift(stmt->first([](const sql::Row& r) -> archive_internal::SqlResult<ReceiptSummary> {
               ReceiptSummary s;
               std::optional<std::int64_t>* fields[] = {&s.status, &s.delivered_at, &s.read_at, &s.played_at};
               for (int col = 0; col < 4; ++col) {
                 auto v = strict_opt_i64(r, col);
                 if (!v) return std::unexpected(std::move(v).error());
                 *fields[col] = *v;
               }
               return s;
             })));
  return row.value_or(ReceiptSummary{});
}

}  // namespace

Result<bool> Archive::merge_group_receipt(std::string_view chat, std::string_view id, std::string_view recipient,
                                          MessageStatus status, std::int64_t time) {
  const auto s = static_cast<std::int64_t>(status);
  if (s < 3 || s > 5) return false;
  TRY(exec(conn_,
           "INSERT INTO group_receipts (chat, id, recipient, status, delivered_at, read_at, played_at) VALUES (?1, "
           "?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(chat, id, recipient) DO UPDATE SET status = MAX(status, "
           "excluded.status), delivered_at = COALESCE(MIN(delivered_at, excluded.delivered_at), delivered_at, "
           "excluded.delivered_at), read_at = COALESCE(MIN(read_at, excluded.read_at), read_at, excluded.read_at), "
           "played_at = COALESCE(MIN(played_at, excluded.played_at), played_at, excluded.played_at)",
           [&](sql::Statement& st) {
             st.bind_text(chat).bind_text(id).bind_text(recipient).bind_i64(s).bind_i64(time);
             st.bind_opt_i64(s >= 4 ? std::optional(time) : std::nullopt);
             st.bind_opt_i64(s == 5 ? std::optional(time) : std::nullopt);
           }));
  return true;
}

Result<bool> Archive::merge_group_receipts(std::string_view chat, std::string_view id,
                                           std::span<const ReceiptUpdate> receipts) {
  TRY(in_batch([&]() -> Result<void> {
    for (const auto& r : receipts) TRY(merge_group_receipt(chat, id, r.recipient, r.status, r.time));
    return {};
  }));
  TRY_ASSIGN(audience, has_group_audience(chat, id));
  if (!audience) return false;
  return apply_group_receipts(chat, id);
}

Result<bool> Archive::apply_group_receipts(std::string_view chat, std::string_view id) {
  return in_batch([&]() -> Result<bool> {
    TRY_ASSIGN(sum, summarise(conn_,
                              "SELECT MIN(status), MAX(delivered_at), MAX(read_at), MAX(played_at) FROM group_receipts "
                              "WHERE chat = ?1 AND id = ?2 AND expected = 1",
                              chat, id));
    if (!sum.status || *sum.status < 3) return false;
    const std::int64_t now = receipt_now();
    bool changed = false;
    const std::pair<MessageStatus, std::optional<std::int64_t>> steps[] = {{MessageStatus::Delivered, sum.delivered_at},
                                                                           {MessageStatus::Read, sum.read_at},
                                                                           {MessageStatus::Played, sum.played_at}};
    for (const auto& [status, at] : steps) {
      if (*sum.status < static_cast<std::int64_t>(status)) break;
      TRY_ASSIGN(raised, set_message_status(chat, id, status, at.value_or(now)));
      changed = changed || raised;
    }
    return changed;
  });
}

Result<std::optional<std::pair<MessageStatus, std::int64_t>>> Archive::fold_early_receipts(std::string_view chat,
                                                                                           std::string_view id) {
  using Folded = std::optional<std::pair<MessageStatus, std::int64_t>>;
  return in_batch([&]() -> Result<Folded> {
    TRY_ASSIGN(sum, summarise(conn_,
                              "SELECT MAX(status), MIN(delivered_at), MIN(read_at), MIN(played_at) FROM group_receipts "
                              "WHERE chat = ?1 AND id = ?2",
                              chat, id));
    // Nothing has been written yet, so ending the batch here is the same as undoing it.
    if (!sum.status) return Folded{};
    TRY_ASSIGN(m, message(chat, id));
    if (!m) return Folded{};
    const std::int64_t now = receipt_now();
    Folded last;
    const std::pair<MessageStatus, std::optional<std::int64_t>> steps[] = {{MessageStatus::Delivered, sum.delivered_at},
                                                                           {MessageStatus::Read, sum.read_at},
                                                                           {MessageStatus::Played, sum.played_at}};
    for (const auto& [status, at] : steps) {
      if (*sum.status < static_cast<std::int64_t>(status)) break;
      const std::int64_t t = at.value_or(now);
      TRY_ASSIGN(raised, set_message_status(chat, id, status, t));
      if (raised) last = std::pair{status, t};
    }
    TRY(exec(conn_, "DELETE FROM group_receipts WHERE chat = ?1 AND id = ?2",
             [&](sql::Statement& s) { s.bind_text(chat).bind_text(id); }));
    return last;
  });
}

Result<void> Archive::set_group_audience(std::string_view chat, std::string_view id,
                                         std::span<const std::string> recipients) {
  return in_batch([&]() -> Result<void> {
    auto own = conn_.prepare("SELECT 1 FROM messages WHERE chat = ?1 AND id = ?2 AND from_me = 1");
    if (!own) return std::unexpected(std::move(own).error());
    own->bind_text(chat).bind_text(id);
    TRY_ASSIGN(found, lift(own->first([](const sql::Row& r) { return strict_i64(r, 0); })));
    if (!found) return std::unexpected(sql::Error::not_found());
    for (const auto& recipient : recipients) {
      TRY(exec(conn_,
               "INSERT INTO group_receipts (chat, id, recipient, expected) VALUES (?1, ?2, ?3, 1) ON "
               "CONFLICT(chat, id, recipient) DO UPDATE SET expected = 1",
               [&](sql::Statement& s) { s.bind_text(chat).bind_text(id).bind_text(recipient); }));
    }
    return {};
  });
}

Result<bool> Archive::has_group_audience(std::string_view chat, std::string_view id) {
  auto stmt =
      conn_.prepare("SELECT EXISTS (SELECT 1 FROM group_receipts WHERE chat = ?1 AND id = ?2 AND expected = 1)");
  if (!stmt) return std::unexpected(std::move(stmt).error());
  stmt->bind_text(chat).bind_text(id);
  TRY_ASSIGN(row, lift(stmt->first([](const sql::Row& r) { return strict_i64(r, 0); })));
  return row.value_or(0) != 0;
}

Result<std::vector<MemberReceipt>> Archive::message_receipts(std::string_view chat, std::string_view id) {
  auto stmt = conn_.prepare(
      "SELECT recipient, expected, delivered_at, read_at, played_at FROM group_receipts WHERE chat = ?1 AND id = ?2 "
      "ORDER BY recipient");
  if (!stmt) return std::unexpected(std::move(stmt).error());
  stmt->bind_text(chat).bind_text(id);
  return lift(stmt->collect([](const sql::Row& r) -> archive_internal::SqlResult<MemberReceipt> {
    MemberReceipt m;
    auto recipient = strict_text(r, 0);
    if (!recipient) return std::unexpected(std::move(recipient).error());
    auto expected = strict_i64(r, 1);
    if (!expected) return std::unexpected(std::move(expected).error());
    m.recipient = std::move(*recipient);
    m.expected = *expected != 0;
    std::optional<std::int64_t>* times[] = {&m.delivered_at, &m.read_at, &m.played_at};
    for (int col = 2; col < 5; ++col) {
      auto t = strict_opt_i64(r, col);
      if (!t) return std::unexpected(std::move(t).error());
      *times[col - 2] = *t;
    }
    return m;
  }));
}

Result<std::vector<std::string>> Archive::messages_with_receipts(std::string_view chat) {
  auto stmt = conn_.prepare(
      "SELECT DISTINCT r.id FROM group_receipts r JOIN messages m ON m.chat = r.chat AND m.id = r.id AND "
      "m.from_me = 1 WHERE r.chat = ?1");
  if (!stmt) return std::unexpected(std::move(stmt).error());
  stmt->bind_text(chat);
  return lift(stmt->collect([](const sql::Row& r) { return strict_text(r, 0); }));
}

}  // namespace velmora::archive
