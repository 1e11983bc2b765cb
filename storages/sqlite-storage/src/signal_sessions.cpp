// SignalBackend, slots 0 to 13: identity keys and sessions of peers' addresses, and the two per-user scans.
#include <fmt/core.h>

#include "internal/operations.h"
#include "internal/row_codecs.h"
#include "orvalis/sqlite_storage/sql/query.h"
#include "orvalis/sqlite_storage/sqlite_store.h"
#include "zadazi/base/redaction.h"

namespace orvalis::sqlite_storage_internal {
namespace {

constexpr std::size_t kKeyChunk = 900;

constexpr std::string_view kSessionUpsert =
    R"(INSERT INTO "sessions" ("address", "record", "device_id") VALUES (?, ?, ?) )"
    R"(ON CONFLICT ("address", "device_id") DO UPDATE SET "record" = excluded."record")";
constexpr std::string_view kIdentityUpsert =
    R"(INSERT INTO "identities" ("address", "key", "device_id") VALUES (?, ?, ?) )"
    R"(ON CONFLICT ("address", "device_id") DO UPDATE SET "key" = excluded."key")";

// Both per-user scans take the user's rows by byte ranges: the texts that begin with the user and ":" (a
// device other than 0) or the user and "@" (device 0). No character of the user acts as a wildcard.
constexpr std::string_view kAddressesOfUser =
    "SELECT address FROM sessions WHERE device_id = ?1\n"
    "                   AND ((address >= (?2 || ':') COLLATE BINARY AND address < (?2 || ';') COLLATE BINARY)\n"
    "                     OR (address >= (?2 || '@') COLLATE BINARY AND address < (?2 || 'A') COLLATE BINARY))\n"
    "                 UNION SELECT address FROM identities WHERE device_id = ?1\n"
    "                   AND ((address >= (?2 || ':') COLLATE BINARY AND address < (?2 || ';') COLLATE BINARY)\n"
    "                     OR (address >= (?2 || '@') COLLATE BINARY AND address < (?2 || 'A') COLLATE BINARY))\n"
    "                 UNION SELECT device_jid AS address FROM sender_key_devices WHERE device_id = ?1\n"
    "                   AND ((device_jid >= (?2 || ':') COLLATE BINARY AND device_jid < (?2 || ';') COLLATE BINARY)\n"
    "                     OR (device_jid >= (?2 || '@') COLLATE BINARY AND device_jid < (?2 || 'A') COLLATE BINARY))\n"
    "                 ORDER BY address";

std::string user_rows_exist(std::string_view table) {
  return fmt::format(
      "SELECT EXISTS (SELECT 1 FROM {} WHERE device_id = ?1 "
      "AND ((address >= (?2 || ':') COLLATE BINARY AND address < (?2 || ';') COLLATE BINARY) "
      "OR (address >= (?2 || '@') COLLATE BINARY AND address < (?2 || 'A') COLLATE BINARY)))",
      table);
}

SqlResult<Unit> upsert_row(sql::Connection& c, std::string_view text, std::string_view address,
                           std::span<const std::uint8_t> value, std::int32_t device) {
  return unit_of(
      execute_cached(c, text, [&](sql::Statement& s) { s.bind_text(address).bind_blob(value).bind_i32(device); }));
}

}  // namespace
}  // namespace orvalis::sqlite_storage_internal

namespace orvalis::sqlite_storage {

using namespace sqlite_storage_internal;  // NOLINT: the store's own internals
using store::IdentityKey;
using store::StoreTask;

StoreTask<void> SqliteStore::identity_write(std::string_view address, const IdentityKey& key) const {
  auto factory = labelled_statement([text = store::share_text(address), key, device = device_id_](sql::Connection& c) {
    return upsert_row(c, kIdentityUpsert, *text, key, device);
  });
  co_return to_void(co_await write_labeled<Unit>(shared_, "identity_write", std::move(factory)));
}

StoreTask<void> SqliteStore::put_identities_batch(std::span<const store::AddressIdentity> entries) const {
  if (entries.empty()) co_return StoreResult<void>();
  auto list = std::make_shared<const std::vector<store::AddressIdentity>>(entries.begin(), entries.end());
  auto factory = labelled_transaction([list, device = device_id_](sql::Connection& c) -> SqlResult<Unit> {
    for (const auto& e : *list) {
      if (auto r = upsert_row(c, kIdentityUpsert, *e.address, e.key, device); !r) return r;
    }
    return Unit{};
  });
  co_return to_void(co_await write_labeled<Unit>(shared_, "put_identities_batch", std::move(factory)));
}

StoreTask<std::optional<IdentityKey>> SqliteStore::load_identity(std::string_view address) const {
  std::string owned(address);
  ConnJob<std::optional<Bytes>> job = [owned, device = device_id_](sql::Connection& c) {
    return as_store(
        read_blob_by_text(c, "SELECT key FROM identities WHERE address = ? AND device_id = ? LIMIT 1", owned, device));
  };
  auto key = co_await run_read(shared_, std::move(job));
  if (!key) co_return std::unexpected(std::move(key).error());
  if (!*key) co_return std::optional<IdentityKey>();
  if ((*key)->size() != 32) {
    // The address may hold a phone number and the error may be logged: it is named by its log-safe tag.
    co_return std::unexpected(
        store::StoreError::validation(fmt::format("identity key for '{}' has invalid length {} (expected 32)",
                                                  zadazi::base::redaction_tag("addr#", owned), (*key)->size())));
  }
  IdentityKey out{};
  std::copy((*key)->begin(), (*key)->end(), out.begin());
  co_return out;
}

StoreTask<void> SqliteStore::delete_identity(std::string_view address) const {
  ConnJob<Unit> job = [owned = std::string(address), device = device_id_](sql::Connection& c) {
    return as_store(execute_by_text(c, "DELETE FROM identities WHERE address = ? AND device_id = ?", owned, device));
  };
  co_return to_void(co_await run_write(shared_, std::move(job)));
}

StoreTask<void> SqliteStore::delete_identities_batch(std::span<const SharedText> addresses) const {
  if (addresses.empty()) co_return StoreResult<void>();
  auto list = std::make_shared<const std::vector<SharedText>>(addresses.begin(), addresses.end());
  auto factory = labelled_transaction([list, device = device_id_](sql::Connection& c) {
    return delete_texts_chunked(c, "identities", "address", *list, device, kKeyChunk);
  });
  co_return to_void(co_await write_labeled<Unit>(shared_, "delete_identities_batch", std::move(factory)));
}

StoreTask<std::optional<Bytes>> SqliteStore::get_session(std::string_view address) const {
  ConnJob<std::optional<Bytes>> job = [owned = std::string(address), device = device_id_](sql::Connection& c) {
    return as_store(
        read_blob_by_text(c, "SELECT record FROM sessions WHERE address = ? AND device_id = ? LIMIT 1", owned, device));
  };
  co_return co_await run_read(shared_, std::move(job));
}

StoreTask<void> SqliteStore::session_write(std::string_view address, Bytes record) const {
  auto factory = labelled_statement([text = store::share_text(address), record, device = device_id_](sql::Connection& c) {
    return upsert_row(c, kSessionUpsert, *text, record, device);
  });
  co_return to_void(co_await write_labeled<Unit>(shared_, "session_write", std::move(factory), Durability::Full));
}

StoreTask<void> SqliteStore::put_sessions_batch(std::span<const store::AddressRecord> entries) const {
  if (entries.empty()) co_return StoreResult<void>();
  auto list = std::make_shared<const std::vector<store::AddressRecord>>(entries.begin(), entries.end());
  auto factory = labelled_transaction([list, device = device_id_](sql::Connection& c) -> SqlResult<Unit> {
    for (const auto& e : *list) {
      if (auto r = upsert_row(c, kSessionUpsert, *e.address, e.record, device); !r) return r;
    }
    return Unit{};
  });
  co_return to_void(co_await write_labeled<Unit>(shared_, "put_sessions_batch", std::move(factory), Durability::Full));
}

StoreTask<std::vector<store::AddressRecord>> SqliteStore::get_sessions_batch(
    std::span<const SharedText> addresses) const {
  if (addresses.empty()) co_return std::vector<store::AddressRecord>();
  auto list = std::make_shared<const std::vector<SharedText>>(addresses.begin(), addresses.end());
  ConnJob<std::vector<store::AddressRecord>> job = [list, device = device_id_](sql::Connection& c) {
    std::vector<store::AddressRecord> out;
    out.reserve(list->size());
    auto read = sql::for_each_chunk(std::span<const SharedText>(*list), kKeyChunk,
                                    [&](std::span<const SharedText> chunk) -> SqlResult<Unit> {
      const std::string text = "SELECT address, record FROM sessions WHERE " +
                               sql::in_list("address", chunk.size()) + " AND device_id = ?";
      auto rows = collect_once(
          c, text,
          [&](sql::Statement& s) {
            for (const auto& a : chunk) s.bind_text(*a);
            s.bind_i32(device);
          },
          [](const sql::Row& r) -> SqlResult<store::AddressRecord> {
            auto address = r.text(0);
            if (!address) return std::unexpected(address.error());
            auto record = read_bytes(r, 1);
            if (!record) return std::unexpected(record.error());
            return store::AddressRecord{store::share_text(*address), std::move(*record)};
          });
      if (!rows) return std::unexpected(rows.error());
      for (auto& row : *rows) out.push_back(std::move(row));
      return Unit{};
    });
    if (!read) return Outcome<std::vector<store::AddressRecord>>(std::unexpect, database_error(read.error()));
    return Outcome<std::vector<store::AddressRecord>>(std::move(out));
  };
  co_return co_await run_read(shared_, std::move(job));
}

StoreTask<void> SqliteStore::delete_session(std::string_view address) const {
  ConnJob<Unit> job = [owned = std::string(address), device = device_id_](sql::Connection& c) {
    return as_store(execute_by_text(c, "DELETE FROM sessions WHERE address = ? AND device_id = ?", owned, device));
  };
  co_return to_void(co_await run_write(shared_, std::move(job)));
}

StoreTask<void> SqliteStore::delete_sessions_batch(std::span<const SharedText> addresses) const {
  if (addresses.empty()) co_return StoreResult<void>();
  auto list = std::make_shared<const std::vector<SharedText>>(addresses.begin(), addresses.end());
  auto factory = labelled_transaction([list, device = device_id_](sql::Connection& c) {
    return delete_texts_chunked(c, "sessions", "address", *list, device, kKeyChunk);
  });
  co_return to_void(co_await write_labeled<Unit>(shared_, "delete_sessions_batch", std::move(factory)));
}

StoreTask<bool> SqliteStore::has_session(std::string_view address) const {
  ConnJob<bool> job = [owned = std::string(address), device = device_id_](sql::Connection& c) -> Outcome<bool> {
    auto found = first_cached(
        c, "SELECT EXISTS (SELECT 1 FROM sessions WHERE address = ? AND device_id = ?)",
        [&](sql::Statement& s) { s.bind_text(owned).bind_i32(device); },
        [](const sql::Row& r) { return r.boolean(0); });
    if (!found) return std::unexpected(database_error(found.error()));
    return found->value_or(false);
  };
  co_return co_await run_read(shared_, std::move(job));
}

StoreTask<bool> SqliteStore::has_sessions_or_identities_for_user(std::string_view user) const {
  SelfJob<bool> job = [pool = shared_->pool, owned = std::string(user), device = device_id_]() -> Outcome<bool> {
    auto conn = pool->get();
    if (!conn) return std::unexpected(connection_error(conn.error()));
    for (std::string_view table : {"sessions", "identities"}) {
      auto found = first_cached(
          **conn, user_rows_exist(table), [&](sql::Statement& s) { s.bind_i32(device).bind_text(owned); },
          [](const sql::Row& r) { return r.boolean(0); });
      if (!found) return std::unexpected(database_error(found.error()));
      if (found->value_or(false)) return true;
    }
    return false;
  };
  co_return co_await run_exclusive(shared_, std::move(job));
}

StoreTask<std::vector<SharedText>> SqliteStore::list_addresses_for_user(std::string_view user) const {
  ConnJob<std::vector<std::string>> job = [owned = std::string(user), device = device_id_](sql::Connection& c) {
    auto stmt = c.prepare(kAddressesOfUser);
    if (!stmt) return Outcome<std::vector<std::string>>(std::unexpect, database_error(stmt.error()));
    stmt->bind_i32(device).bind_text(owned);
    return as_store(read_address_rows(*stmt));
  };
  auto texts = co_await run_read(shared_, std::move(job));
  if (!texts) co_return std::unexpected(std::move(texts).error());
  std::vector<SharedText> out;
  out.reserve(texts->size());
  for (auto& t : *texts) out.push_back(std::make_shared<const std::string>(std::move(t)));
  co_return out;
}

}  // namespace orvalis::sqlite_storage
