// AppSyncBackend: app-state sync keys, collection hash states and mutation MACs.
#include <platform/log/log.h>

#include "internal/operations.h"
#include "internal/row_codecs.h"
#include "orvalis/sqlite_storage/sql/query.h"
#include "orvalis/sqlite_storage/sqlite_store.h"

namespace orvalis::sqlite_storage_internal {
namespace {

constexpr std::size_t kMacLookupChunk = 500;

std::int64_t version_column(std::uint64_t version) { return static_cast<std::int64_t>(version); }

}  // namespace
}  // namespace orvalis::sqlite_storage_internal

namespace orvalis::sqlite_storage {

using namespace sqlite_storage_internal;  // NOLINT: the store's own internals
using store::AppStateSyncKey;
using store::HashState;
using store::MutationMac;
using store::StoreTask;

StoreTask<std::optional<AppStateSyncKey>> SqliteStore::get_app_state_sync_key(
    std::span<const std::uint8_t> key_id) const {
  SelfJob<std::optional<WipedBuffer>> job = [pool = shared_->pool, id = std::vector<std::uint8_t>(key_id.begin(), key_id.end()),
                                             device = device_id_]() -> Outcome<std::optional<WipedBuffer>> {
    auto conn = pool->get();
    if (!conn) return std::unexpected(connection_error(conn.error()));
    auto blob = first_cached(
        **conn, "SELECT key_data FROM app_state_keys WHERE key_id = ? AND device_id = ? LIMIT 1",
        [&](sql::Statement& s) { s.bind_blob(id).bind_i32(device); },
        [](const sql::Row& r) -> SqlResult<WipedBuffer> {
          auto bytes = r.blob(0);
          if (!bytes) return std::unexpected(bytes.error());
          return WipedBuffer(std::move(*bytes));
        });
    if (!blob) return std::unexpected(database_error(blob.error()));
    return std::move(*blob);
  };
  auto blob = co_await run_exclusive(shared_, std::move(job));
  if (!blob) co_return std::unexpected(std::move(blob).error());
  if (!*blob) co_return std::optional<AppStateSyncKey>();
  auto key = decode_app_state_sync_key((*blob)->bytes);
  if (!key) {
    platform::log::warn(kStoreTarget,
                        "app_state_sync_key blob ({} bytes) failed to decode: {}; treating as absent, key will be "
                        "re-requested",
                        (*blob)->bytes.size(), store::error_chain(key.error()));
    co_return std::optional<AppStateSyncKey>();
  }
  co_return std::optional<AppStateSyncKey>(std::move(*key));
}

StoreTask<void> SqliteStore::set_app_state_sync_key(std::span<const std::uint8_t> key_id,
                                                    const AppStateSyncKey& key) const {
  ConnJob<Unit> job = [id = std::vector<std::uint8_t>(key_id.begin(), key_id.end()),
                       blob = encode_app_state_sync_key(key), device = device_id_](sql::Connection& c) {
    return as_store(unit_of(execute_cached(
        c,
        "INSERT INTO app_state_keys (key_id, key_data, device_id) VALUES (?, ?, ?) "
        "ON CONFLICT (key_id, device_id) DO UPDATE SET key_data = ?",
        [&](sql::Statement& s) { s.bind_blob(id).bind_blob(blob.bytes).bind_i32(device).bind_blob(blob.bytes); })));
  };
  co_return to_void(co_await run_write(shared_, std::move(job), Durability::Full));
}

StoreTask<std::optional<HashState>> SqliteStore::get_app_state_version(std::string_view name) const {
  ConnJob<std::optional<std::vector<std::uint8_t>>> job = [owned = std::string(name),
                                                          device = device_id_](sql::Connection& c) {
    return as_store(first_cached(
        c, "SELECT state_data FROM app_state_versions WHERE name = ? AND device_id = ? LIMIT 1",
        [&](sql::Statement& s) { s.bind_text(owned).bind_i32(device); },
        [](const sql::Row& r) { return r.blob(0); }));
  };
  auto blob = co_await run_read(shared_, std::move(job));
  if (!blob) co_return std::unexpected(std::move(blob).error());
  if (!*blob) co_return std::optional<HashState>();
  auto state = decode_hash_state(**blob);
  if (!state) {
    platform::log::warn(kStoreTarget,
                        "app_state_version blob ({} bytes) failed to decode: {}; treating the collection as never "
                        "synced so it rebuilds",
                        (*blob)->size(), store::error_chain(state.error()));
    co_return std::optional<HashState>();
  }
  co_return std::optional<HashState>(std::move(*state));
}

StoreTask<void> SqliteStore::delete_app_state_version(std::string_view name) const {
  auto factory = labelled_statement([owned = std::string(name), device = device_id_](sql::Connection& c) {
    return unit_of(execute_cached(c, "DELETE FROM app_state_versions WHERE name = ? AND device_id = ?",
                                  [&](sql::Statement& s) { s.bind_text(owned).bind_i32(device); }));
  });
  co_return to_void(co_await write_labeled<Unit>(shared_, "delete_app_state_version", std::move(factory)));
}

StoreTask<void> SqliteStore::set_app_state_version(std::string_view name, const HashState& state) const {
  auto blob = Bytes::from_vector(encode_hash_state(state));
  auto factory = labelled_statement([owned = store::share_text(name), blob, device = device_id_](sql::Connection& c) {
    return upsert_app_state_version_row(c, *owned, blob, device);
  });
  co_return to_void(co_await write_labeled<Unit>(shared_, "set_app_state_version", std::move(factory)));
}

StoreTask<void> SqliteStore::put_app_state_mutation_macs(std::string_view name, std::uint64_t version,
                                                         std::span<const MutationMac> macs) const {
  if (macs.empty()) co_return StoreResult<void>();
  auto list = std::make_shared<const std::vector<MutationMac>>(macs.begin(), macs.end());
  auto factory = labelled_transaction(
      [owned = store::share_text(name), version = version_column(version), list, device = device_id_](
          sql::Connection& c) { return insert_mutation_macs_chunked(c, *owned, version, *list, device); });
  co_return to_void(co_await write_labeled<Unit>(shared_, "put_app_state_mutation_macs", std::move(factory)));
}

StoreTask<std::optional<Bytes>> SqliteStore::get_app_state_mutation_mac(std::string_view name,
                                                                        std::span<const std::uint8_t> index_mac) const {
  ConnJob<std::optional<Bytes>> job = [owned = std::string(name),
                                       mac = std::vector<std::uint8_t>(index_mac.begin(), index_mac.end()),
                                       device = device_id_](sql::Connection& c) {
    return as_store(first_cached(
        c, "SELECT value_mac FROM app_state_mutation_macs WHERE name = ? AND index_mac = ? AND device_id = ? LIMIT 1",
        [&](sql::Statement& s) { s.bind_text(owned).bind_blob(mac).bind_i32(device); },
        [](const sql::Row& r) { return read_bytes(r, 0); }));
  };
  co_return co_await run_read(shared_, std::move(job));
}

StoreTask<store::MutationMacMap> SqliteStore::get_app_state_mutation_macs(std::string_view name,
                                                                          std::span<const Bytes> index_macs) const {
  if (index_macs.empty()) co_return store::MutationMacMap();
  ConnJob<store::MutationMacMap> job = [owned = std::string(name),
                                        list = std::vector<Bytes>(index_macs.begin(), index_macs.end()),
                                        device = device_id_](sql::Connection& c) -> Outcome<store::MutationMacMap> {
    store::MutationMacMap out;
    out.reserve(list.size());
    auto read = sql::for_each_chunk(std::span<const Bytes>(list), kMacLookupChunk,
                                    [&](std::span<const Bytes> chunk) -> SqlResult<Unit> {
      const std::string text = "SELECT index_mac, value_mac FROM app_state_mutation_macs WHERE name = ? AND " +
                               sql::in_list("index_mac", chunk.size()) + " AND device_id = ?";
      auto rows = collect_once(
          c, text,
          [&](sql::Statement& s) {
            s.bind_text(owned);
            for (const auto& mac : chunk) s.bind_blob(mac);
            s.bind_i32(device);
          },
          [](const sql::Row& r) -> SqlResult<store::MutationMac> {
            auto index = read_bytes(r, 0);
            if (!index) return std::unexpected(index.error());
            auto value = read_bytes(r, 1);
            if (!value) return std::unexpected(value.error());
            return store::MutationMac{std::move(*index), std::move(*value)};
          });
      if (!rows) return std::unexpected(rows.error());
      for (auto& row : *rows) out.insert_or_assign(std::move(row.index_mac), std::move(row.value_mac));
      return Unit{};
    });
    if (!read) return std::unexpected(database_error(read.error()));
    return out;
  };
  co_return co_await run_read(shared_, std::move(job));
}

StoreTask<void> SqliteStore::delete_app_state_mutation_macs(std::string_view name,
                                                            std::span<const Bytes> index_macs) const {
  if (index_macs.empty()) co_return StoreResult<void>();
  auto list = std::make_shared<const std::vector<Bytes>>(index_macs.begin(), index_macs.end());
  auto factory = labelled_transaction([owned = store::share_text(name), list, device = device_id_](sql::Connection& c) {
    return delete_mutation_macs_chunked(c, *owned, *list, device);
  });
  co_return to_void(co_await write_labeled<Unit>(shared_, "delete_app_state_mutation_macs", std::move(factory)));
}

StoreTask<void> SqliteStore::commit_app_state_patch(std::string_view name, const HashState& state,
                                                    std::span<const Bytes> removed,
                                                    std::span<const MutationMac> added) const {
  auto blob = Bytes::from_vector(encode_hash_state(state));
  auto removed_list = std::make_shared<const std::vector<Bytes>>(removed.begin(), removed.end());
  auto added_list = std::make_shared<const std::vector<MutationMac>>(added.begin(), added.end());
  auto factory = labelled_transaction([owned = store::share_text(name), blob, removed_list, added_list,
                                       version = version_column(state.version),
                                       device = device_id_](sql::Connection& c) -> SqlResult<Unit> {
    if (auto r = upsert_app_state_version_row(c, *owned, blob, device); !r) return r;
    if (auto r = delete_mutation_macs_chunked(c, *owned, *removed_list, device); !r) return r;
    return insert_mutation_macs_chunked(c, *owned, version, *added_list, device);
  });
  co_return to_void(co_await write_labeled<Unit>(shared_, "commit_app_state_patch", std::move(factory)));
}

StoreTask<void> SqliteStore::clear_mutation_macs(std::string_view name) const {
  auto factory = labelled_statement([owned = std::string(name), device = device_id_](sql::Connection& c) {
    return unit_of(execute_cached(c, "DELETE FROM app_state_mutation_macs WHERE name = ? AND device_id = ?",
                                  [&](sql::Statement& s) { s.bind_text(owned).bind_i32(device); }));
  });
  co_return to_void(co_await write_labeled<Unit>(shared_, "clear_mutation_macs", std::move(factory)));
}

StoreTask<std::optional<Bytes>> SqliteStore::latest_app_state_sync_key_id() const {
  SelfJob<std::optional<Bytes>> job = [pool = shared_->pool, device = device_id_]() -> Outcome<std::optional<Bytes>> {
    auto conn = pool->get();
    if (!conn) return std::unexpected(connection_error(conn.error()));
    auto stmt = (*conn)->cached("SELECT key_id, key_data FROM app_state_keys WHERE device_id = ? ORDER BY key_id DESC");
    if (!stmt) return std::unexpected(database_error(stmt.error()));
    (*stmt)->bind_i32(device);
    for (;;) {
      auto more = (*stmt)->step();
      if (!more) return std::unexpected(database_error(more.error()));
      if (!*more) return std::nullopt;
      auto blob = (*stmt)->row().blob_view(1);
      if (!blob) return std::unexpected(database_error(blob.error()));
      // A key that does not decode is passed over: the next older one may.
      if (!decode_app_state_sync_key(*blob)) continue;
      auto id = read_bytes((*stmt)->row(), 0);
      if (!id) return std::unexpected(database_error(id.error()));
      return std::optional<Bytes>(std::move(*id));
    }
  };
  co_return co_await run_exclusive(shared_, std::move(job));
}

}  // namespace orvalis::sqlite_storage
