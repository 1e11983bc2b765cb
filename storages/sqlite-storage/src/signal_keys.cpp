// SignalBackend, slots 14 to 30: the account's one-time and signed pre-keys, and group sender keys.
#include <fmt/core.h>

#include "internal/operations.h"
#include "orvalis/sqlite_storage/sql/query.h"
#include "orvalis/sqlite_storage/sqlite_store.h"

namespace orvalis::sqlite_storage_internal {
namespace {

constexpr std::size_t kKeyChunk = 900;

constexpr std::string_view kPreKeyUpsert =
    "INSERT INTO prekeys (id, key, uploaded, device_id) VALUES (?, ?, ?, ?) "
    "ON CONFLICT (id, device_id) DO UPDATE SET key = ?, uploaded = ?";
constexpr std::string_view kPreKeyBatchUpsert =
    "INSERT INTO prekeys (id, key, uploaded, device_id) VALUES (?, ?, ?, ?) "
    "ON CONFLICT (id, device_id) DO UPDATE SET key = excluded.key, uploaded = excluded.uploaded";
constexpr std::string_view kSenderKeyUpsert =
    R"(INSERT INTO "sender_keys" ("address", "record", "device_id") VALUES (?, ?, ?) )"
    R"(ON CONFLICT ("address", "device_id") DO UPDATE SET "record" = excluded."record")";

// Pre-key ids travel as unsigned 32-bit values and are stored as 32-bit integers.
std::int32_t id_column(std::uint32_t id) { return static_cast<std::int32_t>(id); }

SqlResult<std::optional<Bytes>> read_record(sql::Connection& c, std::string_view text, std::uint32_t id,
                                            std::int32_t device) {
  return first_cached(
      c, text, [&](sql::Statement& s) { s.bind_i32(id_column(id)).bind_i32(device); },
      [](const sql::Row& r) { return read_bytes(r, 0); });
}

SqlResult<store::PreKeyEntry> id_and_record(const sql::Row& r) {
  auto id = r.i32(0);
  if (!id) return std::unexpected(id.error());
  auto record = read_bytes(r, 1);
  if (!record) return std::unexpected(record.error());
  return store::PreKeyEntry{static_cast<std::uint32_t>(*id), std::move(*record)};
}

// One statement per chunk of at most 900 ids: `head` before the id list, `tail` after it.
SqlResult<Unit> for_id_chunks(sql::Connection& c, std::span<const std::uint32_t> ids, std::string_view head,
                              std::string_view tail, const std::function<void(sql::Statement&)>& bind_before,
                              const std::function<void(sql::Statement&)>& bind_after) {
  return sql::for_each_chunk(ids, kKeyChunk, [&](std::span<const std::uint32_t> chunk) -> SqlResult<Unit> {
    const std::string text = std::string(head) + sql::in_list("id", chunk.size()) + std::string(tail);
    return unit_of(execute_once(c, text, [&](sql::Statement& s) {
      if (bind_before) bind_before(s);
      for (auto id : chunk) s.bind_i32(id_column(id));
      if (bind_after) bind_after(s);
    }));
  });
}

}  // namespace
}  // namespace orvalis::sqlite_storage_internal

namespace orvalis::sqlite_storage {

using namespace sqlite_storage_internal;  // NOLINT: the store's own internals
using store::PreKeyEntry;
using store::StoreTask;

StoreTask<void> SqliteStore::store_prekey(std::uint32_t id, Bytes record, bool uploaded) const {
  auto factory = labelled_statement([id, record, uploaded, device = device_id_](sql::Connection& c) {
    return unit_of(execute_cached(c, kPreKeyUpsert, [&](sql::Statement& s) {
      s.bind_i32(id_column(id)).bind_blob(record).bind_bool(uploaded).bind_i32(device).bind_blob(record).bind_bool(
          uploaded);
    }));
  });
  co_return to_void(co_await write_labeled<Unit>(shared_, "store_prekey", std::move(factory), Durability::Full));
}

StoreTask<void> SqliteStore::store_prekeys_batch(std::span<const PreKeyEntry> entries, bool uploaded) const {
  if (entries.empty()) co_return StoreResult<void>();
  auto list = std::make_shared<const std::vector<PreKeyEntry>>(entries.begin(), entries.end());
  auto factory = labelled_transaction([list, uploaded, device = device_id_](sql::Connection& c) -> SqlResult<Unit> {
    for (const auto& e : *list) {
      auto r = execute_cached(c, kPreKeyBatchUpsert, [&](sql::Statement& s) {
        s.bind_i32(id_column(e.id)).bind_blob(e.record).bind_bool(uploaded).bind_i32(device);
      });
      if (!r) return std::unexpected(r.error());
    }
    return Unit{};
  });
  co_return to_void(co_await write_labeled<Unit>(shared_, "store_prekeys_batch", std::move(factory), Durability::Full));
}

StoreTask<std::optional<Bytes>> SqliteStore::load_prekey(std::uint32_t id) const {
  ConnJob<std::optional<Bytes>> job = [id, device = device_id_](sql::Connection& c) {
    return as_store(read_record(c, "SELECT key FROM prekeys WHERE id = ? AND device_id = ? LIMIT 1", id, device));
  };
  co_return co_await run_read(shared_, std::move(job));
}

StoreTask<std::vector<PreKeyEntry>> SqliteStore::load_prekeys_batch(std::span<const std::uint32_t> ids) const {
  if (ids.empty()) co_return std::vector<PreKeyEntry>();
  ConnJob<std::vector<PreKeyEntry>> job = [list = std::vector<std::uint32_t>(ids.begin(), ids.end()),
                                           device = device_id_](sql::Connection& c) {
    std::vector<PreKeyEntry> out;
    out.reserve(list.size());
    auto read = sql::for_each_chunk(std::span<const std::uint32_t>(list), kKeyChunk,
                                    [&](std::span<const std::uint32_t> chunk) -> SqlResult<Unit> {
      const std::string text =
          "SELECT id, key FROM prekeys WHERE " + sql::in_list("id", chunk.size()) + " AND device_id = ?";
      auto rows = collect_once(
          c, text,
          [&](sql::Statement& s) {
            for (auto id : chunk) s.bind_i32(id_column(id));
            s.bind_i32(device);
          },
          id_and_record);
      if (!rows) return std::unexpected(rows.error());
      for (auto& row : *rows) out.push_back(std::move(row));
      return Unit{};
    });
    if (!read) return Outcome<std::vector<PreKeyEntry>>(std::unexpect, database_error(read.error()));
    return Outcome<std::vector<PreKeyEntry>>(std::move(out));
  };
  co_return co_await run_read(shared_, std::move(job));
}

StoreTask<void> SqliteStore::mark_prekeys_uploaded(std::span<const std::uint32_t> ids) const {
  if (ids.empty()) co_return StoreResult<void>();
  const std::vector<std::uint32_t> list(ids.begin(), ids.end());
  auto factory = labelled_transaction([list, device = device_id_](sql::Connection& c) {
    return for_id_chunks(
        c, list, "UPDATE prekeys SET uploaded = ? WHERE ", " AND device_id = ?",
        [](sql::Statement& s) { s.bind_bool(true); }, [device](sql::Statement& s) { s.bind_i32(device); });
  });
  co_return to_void(co_await write_labeled<Unit>(shared_, "mark_prekeys_uploaded", std::move(factory)));
}

StoreTask<void> SqliteStore::remove_prekey(std::uint32_t id) const {
  auto factory = labelled_statement([id, device = device_id_](sql::Connection& c) {
    return unit_of(execute_cached(c, "DELETE FROM prekeys WHERE id = ? AND device_id = ?",
                                  [&](sql::Statement& s) { s.bind_i32(id_column(id)).bind_i32(device); }));
  });
  co_return to_void(co_await write_labeled<Unit>(shared_, "remove_prekey", std::move(factory), Durability::Full));
}

StoreTask<void> SqliteStore::remove_prekeys_batch(std::span<const std::uint32_t> ids) const {
  if (ids.empty()) co_return StoreResult<void>();
  auto list = std::make_shared<const std::vector<std::uint32_t>>(ids.begin(), ids.end());
  auto factory = labelled_transaction([list, device = device_id_](sql::Connection& c) {
    return for_id_chunks(
        c, *list, "DELETE FROM prekeys WHERE device_id = ? AND ", "",
        [device](sql::Statement& s) { s.bind_i32(device); }, nullptr);
  });
  co_return to_void(
      co_await write_labeled<Unit>(shared_, "remove_prekeys_batch", std::move(factory), Durability::Full));
}

StoreTask<std::optional<std::uint32_t>> SqliteStore::max_prekey_id() const {
  ConnJob<std::optional<std::uint32_t>> job = [device = device_id_](sql::Connection& c)
      -> Outcome<std::optional<std::uint32_t>> {
    auto max = first_cached(
        c, "SELECT max(id) AS expr FROM prekeys WHERE device_id = ?", [&](sql::Statement& s) { s.bind_i32(device); },
        [](const sql::Row& r) { return r.opt_i32(0); });
    if (!max) return std::unexpected(database_error(max.error()));
    if (!*max || !**max) return std::nullopt;
    return static_cast<std::uint32_t>(***max);
  };
  co_return co_await run_read(shared_, std::move(job));
}

StoreTask<void> SqliteStore::store_signed_prekey(std::uint32_t id, Bytes record) const {
  auto factory = labelled_statement([id, record, device = device_id_](sql::Connection& c) {
    return unit_of(execute_cached(
        c,
        "INSERT INTO signed_prekeys (id, record, device_id) VALUES (?, ?, ?) "
        "ON CONFLICT (id, device_id) DO UPDATE SET record = ?",
        [&](sql::Statement& s) { s.bind_i32(id_column(id)).bind_blob(record).bind_i32(device).bind_blob(record); }));
  });
  co_return to_void(co_await write_labeled<Unit>(shared_, "store_signed_prekey", std::move(factory), Durability::Full));
}

StoreTask<std::optional<Bytes>> SqliteStore::load_signed_prekey(std::uint32_t id) const {
  ConnJob<std::optional<Bytes>> job = [id, device = device_id_](sql::Connection& c) {
    return as_store(
        read_record(c, "SELECT record FROM signed_prekeys WHERE id = ? AND device_id = ? LIMIT 1", id, device));
  };
  co_return co_await run_read(shared_, std::move(job));
}

StoreTask<std::vector<PreKeyEntry>> SqliteStore::load_signed_prekeys() const {
  ConnJob<std::vector<PreKeyEntry>> job = [device = device_id_](sql::Connection& c) {
    return as_store(collect_cached(
        c, "SELECT id, record FROM signed_prekeys WHERE device_id = ?", [&](sql::Statement& s) { s.bind_i32(device); },
        id_and_record));
  };
  co_return co_await run_read(shared_, std::move(job));
}

StoreTask<void> SqliteStore::remove_signed_prekey(std::uint32_t id) const {
  auto factory = labelled_statement([id, device = device_id_](sql::Connection& c) {
    return unit_of(execute_cached(c, "DELETE FROM signed_prekeys WHERE id = ? AND device_id = ?",
                                  [&](sql::Statement& s) { s.bind_i32(id_column(id)).bind_i32(device); }));
  });
  co_return to_void(co_await write_labeled<Unit>(shared_, "remove_signed_prekey", std::move(factory)));
}

StoreTask<void> SqliteStore::put_sender_key(std::string_view address, Bytes record) const {
  ConnJob<Unit> job = [owned = std::string(address), record, device = device_id_](sql::Connection& c) {
    return as_store(unit_of(execute_cached(
        c, kSenderKeyUpsert, [&](sql::Statement& s) { s.bind_text(owned).bind_blob(record).bind_i32(device); })));
  };
  co_return to_void(co_await run_write(shared_, std::move(job), Durability::Full));
}

StoreTask<void> SqliteStore::put_sender_keys_batch(std::span<const store::AddressRecord> entries) const {
  if (entries.empty()) co_return StoreResult<void>();
  auto list = std::make_shared<const std::vector<store::AddressRecord>>(entries.begin(), entries.end());
  auto factory = labelled_transaction([list, device = device_id_](sql::Connection& c) -> SqlResult<Unit> {
    for (const auto& e : *list) {
      auto r = execute_cached(c, kSenderKeyUpsert,
                              [&](sql::Statement& s) { s.bind_text(*e.address).bind_blob(e.record).bind_i32(device); });
      if (!r) return std::unexpected(r.error());
    }
    return Unit{};
  });
  co_return to_void(
      co_await write_labeled<Unit>(shared_, "put_sender_keys_batch", std::move(factory), Durability::Full));
}

StoreTask<std::optional<Bytes>> SqliteStore::get_sender_key(std::string_view address) const {
  ConnJob<std::optional<Bytes>> job = [owned = std::string(address), device = device_id_](sql::Connection& c) {
    return as_store(read_blob_by_text(c, "SELECT record FROM sender_keys WHERE address = ? AND device_id = ? LIMIT 1",
                                      owned, device));
  };
  co_return co_await run_read(shared_, std::move(job));
}

StoreTask<void> SqliteStore::delete_sender_key(std::string_view address) const {
  ConnJob<Unit> job = [owned = std::string(address), device = device_id_](sql::Connection& c) {
    return as_store(execute_by_text(c, "DELETE FROM sender_keys WHERE address = ? AND device_id = ?", owned, device));
  };
  co_return to_void(co_await run_write(shared_, std::move(job)));
}

StoreTask<void> SqliteStore::delete_sender_keys_batch(std::span<const SharedText> addresses) const {
  if (addresses.empty()) co_return StoreResult<void>();
  auto list = std::make_shared<const std::vector<SharedText>>(addresses.begin(), addresses.end());
  auto factory = labelled_transaction([list, device = device_id_](sql::Connection& c) {
    return delete_texts_chunked(c, "sender_keys", "address", *list, device, kKeyChunk);
  });
  co_return to_void(co_await write_labeled<Unit>(shared_, "delete_sender_keys_batch", std::move(factory)));
}

}  // namespace orvalis::sqlite_storage
