#include <charconv>

#include "internal/rows.h"
#include "internal/support.h"
#include "velmora/archive/archive.h"

namespace velmora::archive {

using archive_internal::lift;
using archive_internal::strict_opt_text;
using archive_internal::strict_text;

namespace {

archive_internal::SqlResult<ContactRow> read_contact(const sql::Row& r) {
  auto id = strict_text(r, 0);
  if (!id) return std::unexpected(std::move(id).error());
  auto full = strict_opt_text(r, 1);
  if (!full) return std::unexpected(std::move(full).error());
  auto first = strict_opt_text(r, 2);
  if (!first) return std::unexpected(std::move(first).error());
  auto push = strict_opt_text(r, 3);
  if (!push) return std::unexpected(std::move(push).error());
  return ContactRow{std::move(*id), std::move(*full), std::move(*first), std::move(*push)};
}

}  // namespace

Result<std::optional<std::string>> Archive::meta(std::string_view key) {
  auto stmt = conn_.cached("SELECT value FROM meta WHERE key = ?1");
  if (!stmt) return std::unexpected(std::move(stmt).error());
  (*stmt)->bind_text(key);
  return lift((*stmt)->first([](const sql::Row& r) { return strict_text(r, 0); }));
}

Result<void> Archive::set_meta(std::string_view key, std::string_view value) {
  auto stmt = conn_.cached(
      "INSERT INTO meta (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  if (!stmt) return std::unexpected(std::move(stmt).error());
  (*stmt)->bind_text(key).bind_text(value);
  if (auto done = (*stmt)->execute(); !done) return std::unexpected(std::move(done).error());
  return {};
}

Result<bool> Archive::set_dated_flag(std::string_view key, std::string_view at_key, bool value, std::int64_t at) {
  TRY_ASSIGN(stored_at, meta(at_key));
  if (stored_at) {
    if (const auto stored = archive_internal::decimal_i64(*stored_at); stored && *stored > at) {
      TRY_ASSIGN(current, meta(key));
      return current ? *current == "1" : value;
    }
  }
  auto stmt = conn_.prepare(
      "INSERT INTO meta (key, value) VALUES (?1, ?2), (?3, ?4) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  if (!stmt) return std::unexpected(std::move(stmt).error());
  stmt->bind_text(key).bind_text(value ? "1" : "0").bind_text(at_key).bind_text(std::to_string(at));
  if (auto done = stmt->execute(); !done) return std::unexpected(std::move(done).error());
  return value;
}

Result<bool> Archive::set_unarchive_chats(bool value, std::int64_t at) {
  return set_dated_flag("unarchive_chats", "unarchive_chats_at", value, at);
}

Result<bool> Archive::set_link_previews_disabled(bool value, std::int64_t at) {
  return set_dated_flag("link_previews_disabled", "link_previews_disabled_at", value, at);
}

Result<void> Archive::upsert_contact(const ContactRow& row) {
  auto stmt = conn_.cached(
      "INSERT INTO contacts (id, full_name, first_name, push_name) VALUES (?1, ?2, ?3, ?4) ON CONFLICT(id) DO UPDATE "
      "SET first_name = CASE WHEN excluded.full_name IS NOT NULL THEN excluded.first_name ELSE first_name END, "
      "full_name = COALESCE(excluded.full_name, full_name), push_name = COALESCE(excluded.push_name, push_name)");
  if (!stmt) return std::unexpected(std::move(stmt).error());
  (*stmt)->bind_text(row.id).bind_opt_text(row.full_name).bind_opt_text(row.first_name).bind_opt_text(row.push_name);
  if (auto done = (*stmt)->execute(); !done) return std::unexpected(std::move(done).error());
  return {};
}

Result<std::optional<ContactRow>> Archive::contact(std::string_view id) {
  auto stmt = conn_.prepare("SELECT id, full_name, first_name, push_name FROM contacts WHERE id = ?1");
  if (!stmt) return std::unexpected(std::move(stmt).error());
  stmt->bind_text(id);
  return lift(stmt->first(read_contact));
}

Result<std::vector<ContactRow>> Archive::contacts() {
  auto stmt = conn_.prepare("SELECT id, full_name, first_name, push_name FROM contacts");
  if (!stmt) return std::unexpected(std::move(stmt).error());
  return lift(stmt->collect(read_contact));
}

Result<std::vector<std::pair<std::string, std::string>>> Archive::lid_mappings() {
  auto stmt = conn_.prepare("SELECT lid, pn FROM lids");
  if (!stmt) return std::unexpected(std::move(stmt).error());
  return lift(stmt->collect([](const sql::Row& r) -> archive_internal::SqlResult<std::pair<std::string, std::string>> {
    auto lid = strict_text(r, 0);
    if (!lid) return std::unexpected(std::move(lid).error());
    auto pn = strict_text(r, 1);
    if (!pn) return std::unexpected(std::move(pn).error());
    return std::pair{std::move(*lid), std::move(*pn)};
  }));
}

Result<std::string> Archive::resolve_lid(std::string_view jid) {
  constexpr std::string_view kLid = "@lid";
  if (jid.size() < kLid.size() || !jid.ends_with(kLid)) return std::string(jid);
  auto stmt = conn_.prepare("SELECT pn FROM lids WHERE lid = ?1");
  if (!stmt) return std::unexpected(std::move(stmt).error());
  stmt->bind_text(jid.substr(0, jid.size() - kLid.size()));
  TRY_ASSIGN(pn, lift(stmt->first([](const sql::Row& r) { return strict_text(r, 0); })));
  if (!pn) return std::string(jid);
  return *pn + "@s.whatsapp.net";
}

}  // namespace velmora::archive
