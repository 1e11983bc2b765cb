// ProtocolBackend, slots 0 to 13: which group devices hold the account's sender key, LID to phone-number
// mappings, and the base keys of retried messages.
#include "internal/operations.h"
#include "orvalis/sqlite_storage/sql/query.h"
#include "orvalis/sqlite_storage/sqlite_store.h"

namespace orvalis::sqlite_storage_internal {
namespace {

// 190 rows of five values (plus the update time) and 190 devices (plus the device id) stay well under
// SQLite's parameter limit.
constexpr std::size_t kSenderKeyChunk = 190;

constexpr std::string_view kLidColumns =
    "SELECT lid_pn_mapping.lid, lid_pn_mapping.phone_number, lid_pn_mapping.created_at, "
    "lid_pn_mapping.learning_source, lid_pn_mapping.updated_at FROM lid_pn_mapping ";

SqlResult<store::LidPnMapping> mapping_of(const sql::Row& r) {
  store::LidPnMapping m;
  auto lid = r.text(0);
  if (!lid) return std::unexpected(lid.error());
  auto pn = r.text(1);
  if (!pn) return std::unexpected(pn.error());
  auto created = r.i64(2);
  if (!created) return std::unexpected(created.error());
  auto source = r.text(3);
  if (!source) return std::unexpected(source.error());
  auto updated = r.i64(4);
  if (!updated) return std::unexpected(updated.error());
  m.lid = std::move(*lid);
  m.phone_number = std::move(*pn);
  m.created_at = *created;
  m.learning_source = std::move(*source);
  m.updated_at = *updated;
  return m;
}

SqlResult<std::optional<store::LidPnMapping>> one_mapping(sql::Connection& c, const std::string& text,
                                                          std::string_view key, std::int32_t device) {
  return first_cached(
      c, text, [&](sql::Statement& s) { s.bind_text(key).bind_i32(device).bind_i64(1); }, mapping_of);
}

}  // namespace
}  // namespace orvalis::sqlite_storage_internal

namespace orvalis::sqlite_storage {

using namespace sqlite_storage_internal;  // NOLINT: the store's own internals
using store::StoreTask;

StoreTask<std::vector<store::SenderKeyDeviceStatus>> SqliteStore::get_sender_key_devices(std::string_view group) const {
  using List = std::vector<store::SenderKeyDeviceStatus>;
  auto job = on_own_connection<List>(shared_->pool, [owned = std::string(group), device = device_id_](sql::Connection& c) {
    return as_store(collect_cached(
        c, "SELECT device_jid, has_key FROM sender_key_devices WHERE group_jid = ? AND device_id = ?",
        [&](sql::Statement& s) { s.bind_text(owned).bind_i32(device); },
        [](const sql::Row& r) -> SqlResult<store::SenderKeyDeviceStatus> {
          auto jid = r.text(0);
          if (!jid) return std::unexpected(jid.error());
          auto has_key = r.boolean(1);
          if (!has_key) return std::unexpected(has_key.error());
          return store::SenderKeyDeviceStatus{std::make_shared<const std::string>(std::move(*jid)), *has_key};
        }));
  });
  co_return co_await run_exclusive(shared_, std::move(job));
}

StoreTask<void> SqliteStore::set_sender_key_status(std::string_view group,
                                                   std::span<const store::SenderKeyDeviceStatus> devices) const {
  if (devices.empty()) co_return StoreResult<void>();
  auto list = std::make_shared<const std::vector<store::SenderKeyDeviceStatus>>(devices.begin(), devices.end());
  // Read once, so that every attempt writes the same time.
  const std::int64_t now = shared_->now_seconds();
  auto factory = labelled_transaction([list, owned = store::share_text(group), now,
                                       device = device_id_](sql::Connection& c) -> SqlResult<Unit> {
    return sql::for_each_chunk(std::span<const store::SenderKeyDeviceStatus>(*list), kSenderKeyChunk,
                               [&](std::span<const store::SenderKeyDeviceStatus> chunk) -> SqlResult<Unit> {
      const std::string text =
          "INSERT INTO sender_key_devices (group_jid, device_jid, has_key, device_id, updated_at) VALUES " +
          sql::values_rows(chunk.size(), 5) +
          " ON CONFLICT (group_jid, device_jid, device_id) DO UPDATE SET has_key = excluded.has_key, updated_at = ?";
      return unit_of(execute_once(c, text, [&](sql::Statement& s) {
        for (const auto& e : chunk) s.bind_text(*owned).bind_text(*e.device).bind_bool(e.has_key).bind_i32(device).bind_i64(now);
        s.bind_i64(now);
      }));
    });
  });
  co_return to_void(co_await write_labeled<Unit>(shared_, "set_sender_key_status", std::move(factory)));
}

StoreTask<void> SqliteStore::clear_sender_key_devices(std::string_view group) const {
  auto factory = labelled_statement([owned = store::share_text(group), device = device_id_](sql::Connection& c) {
    return execute_by_text(c, "DELETE FROM sender_key_devices WHERE group_jid = ? AND device_id = ?", *owned, device);
  });
  co_return to_void(co_await write_labeled<Unit>(shared_, "clear_sender_key_devices", std::move(factory)));
}

StoreTask<void> SqliteStore::delete_sender_key_device_rows(std::span<const store::SharedText> devices) const {
  if (devices.empty()) co_return StoreResult<void>();
  auto list = std::make_shared<const std::vector<store::SharedText>>(devices.begin(), devices.end());
  auto factory = labelled_transaction([list, device = device_id_](sql::Connection& c) -> SqlResult<Unit> {
    return sql::for_each_chunk(std::span<const store::SharedText>(*list), kSenderKeyChunk,
                               [&](std::span<const store::SharedText> chunk) -> SqlResult<Unit> {
      const std::string text =
          "DELETE FROM sender_key_devices WHERE " + sql::in_list("device_jid", chunk.size()) + " AND device_id = ?";
      return unit_of(execute_once(c, text, [&](sql::Statement& s) {
        for (const auto& jid : chunk) s.bind_text(*jid);
        s.bind_i32(device);
      }));
    });
  });
  co_return to_void(co_await write_labeled<Unit>(shared_, "delete_sender_key_device_rows", std::move(factory)));
}

StoreTask<void> SqliteStore::clear_all_sender_key_devices() const {
  auto factory = labelled_statement([device = device_id_](sql::Connection& c) {
    return unit_of(execute_cached(c, "DELETE FROM sender_key_devices WHERE device_id = ?",
                                  [&](sql::Statement& s) { s.bind_i32(device); }));
  });
  co_return to_void(co_await write_labeled<Unit>(shared_, "clear_all_sender_key_devices", std::move(factory)));
}

StoreTask<std::optional<store::LidPnMapping>> SqliteStore::get_lid_mapping(std::string_view lid) const {
  using Found = std::optional<store::LidPnMapping>;
  auto job = on_own_connection<Found>(shared_->pool, [owned = std::string(lid), device = device_id_](sql::Connection& c) {
    static const std::string text = std::string(kLidColumns) + "WHERE lid_pn_mapping.lid = ? AND "
                                                               "lid_pn_mapping.device_id = ? LIMIT ?";
    return as_store(one_mapping(c, text, owned, device));
  });
  co_return co_await run_exclusive(shared_, std::move(job));
}

StoreTask<std::optional<store::LidPnMapping>> SqliteStore::get_pn_mapping(std::string_view phone_number) const {
  using Found = std::optional<store::LidPnMapping>;
  auto job = on_own_connection<Found>(shared_->pool, [owned = std::string(phone_number),
                                                      device = device_id_](sql::Connection& c) {
    static const std::string text = std::string(kLidColumns) +
                                    "WHERE lid_pn_mapping.phone_number = ? AND lid_pn_mapping.device_id = ? "
                                    "ORDER BY lid_pn_mapping.updated_at DESC LIMIT ?";
    return as_store(one_mapping(c, text, owned, device));
  });
  co_return co_await run_exclusive(shared_, std::move(job));
}

StoreTask<void> SqliteStore::put_lid_mappings(std::span<const store::LidPnMapping> mappings) const {
  if (mappings.empty()) co_return StoreResult<void>();
  auto list = std::make_shared<const std::vector<store::LidPnMapping>>(mappings.begin(), mappings.end());
  auto factory = labelled_transaction([list, device = device_id_](sql::Connection& c) -> SqlResult<Unit> {
    for (const auto& m : *list) {
      auto r = execute_cached(
          c,
          "INSERT INTO lid_pn_mapping (lid, phone_number, created_at, learning_source, updated_at, device_id) "
          "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (lid, device_id) DO UPDATE SET phone_number = ?, "
          "learning_source = ?, updated_at = ?",
          [&](sql::Statement& s) {
            s.bind_text(m.lid)
                .bind_text(m.phone_number)
                .bind_i64(m.created_at)
                .bind_text(m.learning_source)
                .bind_i64(m.updated_at)
                .bind_i32(device)
                .bind_text(m.phone_number)
                .bind_text(m.learning_source)
                .bind_i64(m.updated_at);
          });
      if (!r) return std::unexpected(r.error());
    }
    return Unit{};
  });
  co_return to_void(co_await write_labeled<Unit>(shared_, "put_lid_mappings", std::move(factory)));
}

StoreTask<std::vector<store::LidPnMapping>> SqliteStore::get_all_lid_mappings() const {
  using List = std::vector<store::LidPnMapping>;
  auto job = on_own_connection<List>(shared_->pool, [device = device_id_](sql::Connection& c) {
    static const std::string text = std::string(kLidColumns) + "WHERE lid_pn_mapping.device_id = ?";
    return as_store(collect_cached(c, text, [&](sql::Statement& s) { s.bind_i32(device); }, mapping_of));
  });
  co_return co_await run_exclusive(shared_, std::move(job));
}

StoreTask<void> SqliteStore::save_base_key(std::string_view address, std::string_view message_id,
                                           std::span<const std::uint8_t> base_key) const {
  const std::int64_t now = shared_->now_seconds();
  ConnJob<Unit> job = database_job<Unit>([owned = std::string(address), id = std::string(message_id),
                                          key = std::vector<std::uint8_t>(base_key.begin(), base_key.end()), now,
                                          device = device_id_](sql::Connection& c) {
    // The time is bound as 64 bits: a 32-bit value would wrap in 2038.
    return unit_of(execute_cached(
        c,
        "INSERT INTO base_keys (address, message_id, base_key, device_id, created_at) VALUES (?, ?, ?, ?, ?) "
        "ON CONFLICT (address, message_id, device_id) DO UPDATE SET base_key = ?",
        [&](sql::Statement& s) {
          s.bind_text(owned).bind_text(id).bind_blob(key).bind_i32(device).bind_i64(now).bind_blob(key);
        }));
  });
  co_return to_void(co_await run_write(shared_, std::move(job)));
}

StoreTask<std::optional<Bytes>> SqliteStore::get_base_key(std::string_view address, std::string_view message_id) const {
  ConnJob<std::optional<Bytes>> job = database_job<std::optional<Bytes>>(
      [owned = std::string(address), id = std::string(message_id), device = device_id_](sql::Connection& c) {
        return first_cached(
            c, "SELECT base_key FROM base_keys WHERE address = ? AND message_id = ? AND device_id = ? LIMIT ?",
            [&](sql::Statement& s) { s.bind_text(owned).bind_text(id).bind_i32(device).bind_i64(1); },
            [](const sql::Row& r) { return read_bytes(r, 0); });
      });
  co_return co_await run_read(shared_, std::move(job));
}

StoreTask<void> SqliteStore::delete_base_key(std::string_view address, std::string_view message_id) const {
  ConnJob<Unit> job = database_job<Unit>(
      [owned = std::string(address), id = std::string(message_id), device = device_id_](sql::Connection& c) {
        return unit_of(execute_cached(c, "DELETE FROM base_keys WHERE address = ? AND message_id = ? AND device_id = ?",
                                      [&](sql::Statement& s) { s.bind_text(owned).bind_text(id).bind_i32(device); }));
      });
  co_return to_void(co_await run_write(shared_, std::move(job)));
}

StoreTask<std::uint64_t> SqliteStore::delete_expired_base_keys(std::int64_t cutoff) const {
  auto factory = [cutoff, device = device_id_] {
    return AttemptJob<std::uint64_t>([cutoff, device](sql::Connection& c) -> std::expected<std::uint64_t, Failure> {
      auto deleted = execute_cached(c, "DELETE FROM base_keys WHERE created_at < ? AND device_id = ?",
                                    [&](sql::Statement& s) { s.bind_i64(cutoff).bind_i32(device); });
      if (!deleted) return std::unexpected(Failure(std::move(deleted).error()));
      return static_cast<std::uint64_t>(*deleted);
    });
  };
  co_return co_await write_labeled<std::uint64_t>(shared_, "delete_expired_base_keys", std::move(factory));
}

}  // namespace orvalis::sqlite_storage
