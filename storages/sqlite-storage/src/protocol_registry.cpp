// ProtocolBackend, slots 14 to 29: the device lists of contacts, group metadata, and trusted-contact tokens
// with their keep-newer rules.
#include <unordered_map>

#include "internal/json_columns.h"
#include "internal/operations.h"
#include "orvalis/sqlite_storage/sql/query.h"
#include "orvalis/sqlite_storage/sqlite_store.h"

namespace orvalis::sqlite_storage_internal {
namespace {

constexpr std::size_t kUserChunk = 900;
constexpr std::size_t kContactChunk = 500;

// Both times are bound with all 64 bits: 32-bit values would wrap in 2038.
constexpr std::string_view kDeviceListUpsert =
    R"(INSERT INTO "device_registry" ("user_id", "devices_json", "timestamp", "phash", "device_id", "updated_at", )"
    R"("raw_id") VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT ("user_id", "device_id") DO UPDATE SET "devices_json" = )"
    R"(excluded."devices_json", "timestamp" = excluded."timestamp", "phash" = excluded."phash", "updated_at" = )"
    R"(excluded."updated_at", "raw_id" = excluded."raw_id")";

constexpr std::string_view kDeviceListColumns =
    "SELECT device_registry.user_id, device_registry.devices_json, device_registry.timestamp, "
    "device_registry.phash, device_registry.raw_id FROM device_registry ";

constexpr std::string_view kTokenInsert =
    "INSERT INTO tc_tokens (jid, token, token_timestamp, sender_timestamp, device_id, updated_at) "
    "VALUES (?, ?, ?, ?, ?, ?) ";

SqlResult<Unit> upsert_device_list(sql::Connection& c, const DeviceListRow& row, std::int32_t device, std::int64_t now) {
  return unit_of(execute_cached(c, kDeviceListUpsert, [&](sql::Statement& s) {
    s.bind_text(*row.user)
        .bind_text(row.devices_json)
        .bind_i64(row.timestamp)
        .bind_opt_text(row.phash)
        .bind_i32(device)
        .bind_i64(now)
        .bind_opt_i32(row.raw_id);
  }));
}

// The row's columns as read; devices_json is decoded once the statement is done.
struct RawDeviceList {
  std::string user;
  std::string devices_json;
  std::int64_t timestamp = 0;
  std::optional<std::string> phash;
  std::optional<std::int32_t> raw_id;
};

SqlResult<RawDeviceList> raw_device_list(const sql::Row& r) {
  RawDeviceList out;
  auto user = r.text(0);
  if (!user) return std::unexpected(user.error());
  auto json = r.text(1);
  if (!json) return std::unexpected(json.error());
  auto timestamp = r.i64(2);
  if (!timestamp) return std::unexpected(timestamp.error());
  auto phash = r.opt_text(3);
  if (!phash) return std::unexpected(phash.error());
  auto raw_id = r.opt_i32(4);
  if (!raw_id) return std::unexpected(raw_id.error());
  out.user = std::move(*user);
  out.devices_json = std::move(*json);
  out.timestamp = *timestamp;
  out.phash = std::move(*phash);
  out.raw_id = *raw_id;
  return out;
}

StoreResult<store::DeviceListRecord> decode_device_list(RawDeviceList& raw) {
  return device_list_from_row(std::move(raw.user), raw.devices_json, raw.timestamp, std::move(raw.phash), raw.raw_id);
}

SqlResult<store::TcTokenEntry> token_of(const sql::Row& r, int first) {
  auto token = read_bytes(r, first);
  if (!token) return std::unexpected(token.error());
  auto timestamp = r.i64(first + 1);
  if (!timestamp) return std::unexpected(timestamp.error());
  auto sender = r.opt_i64(first + 2);
  if (!sender) return std::unexpected(sender.error());
  return store::TcTokenEntry{std::move(*token), *timestamp, *sender};
}

}  // namespace
}  // namespace orvalis::sqlite_storage_internal

namespace orvalis::sqlite_storage {

using namespace sqlite_storage_internal;  // NOLINT: the store's own internals
using store::StoreTask;

StoreTask<void> SqliteStore::update_device_list(const store::DeviceListRecord& record) const {
  const std::int64_t now = shared_->now_seconds();
  ConnJob<Unit> job = database_job<Unit>([row = device_list_row(record), now, device = device_id_](sql::Connection& c) {
    return upsert_device_list(c, row, device, now);
  });
  co_return to_void(co_await run_write(shared_, std::move(job)));
}

StoreTask<void> SqliteStore::update_device_lists(std::span<const store::DeviceListRecord> records) const {
  if (records.empty()) co_return StoreResult<void>();
  const std::int64_t now = shared_->now_seconds();
  auto rows = std::make_shared<const std::vector<DeviceListRow>>(device_list_rows(records));
  auto factory = labelled_transaction([rows, now, device = device_id_](sql::Connection& c) -> SqlResult<Unit> {
    for (const auto& row : *rows) {
      if (auto r = upsert_device_list(c, row, device, now); !r) return r;
    }
    return Unit{};
  });
  co_return to_void(co_await write_labeled<Unit>(shared_, "update_device_lists", std::move(factory)));
}

StoreTask<std::optional<store::DeviceListRecord>> SqliteStore::get_device_list(std::string_view user) const {
  using Found = std::optional<store::DeviceListRecord>;
  auto job = on_own_connection<Found>(shared_->pool, [owned = std::string(user), device = device_id_](
                                                         sql::Connection& c) -> Outcome<Found> {
    static const std::string text =
        std::string(kDeviceListColumns) + "WHERE device_registry.user_id = ? AND device_registry.device_id = ? LIMIT ?";
    auto raw = first_cached(
        c, text, [&](sql::Statement& s) { s.bind_text(owned).bind_i32(device).bind_i64(1); }, raw_device_list);
    if (!raw) return std::unexpected(database_error(std::move(raw).error()));
    if (!*raw) return Found();
    auto record = decode_device_list(**raw);
    if (!record) return std::unexpected(std::move(record).error());
    return Found(std::move(*record));
  });
  co_return co_await run_exclusive(shared_, std::move(job));
}

StoreTask<std::vector<store::DeviceListRecord>> SqliteStore::get_device_lists_batch(
    std::span<const store::SharedText> users) const {
  using List = std::vector<store::DeviceListRecord>;
  if (users.empty()) co_return List();
  auto job = on_own_connection<List>(shared_->pool, [list = std::vector<store::SharedText>(users.begin(), users.end()),
                                                     device = device_id_](sql::Connection& c) -> Outcome<List> {
    List out;
    out.reserve(list.size());
    std::optional<store::StoreError> bad_row;
    auto read = sql::for_each_chunk(std::span<const store::SharedText>(list), kUserChunk,
                                    [&](std::span<const store::SharedText> chunk) -> SqlResult<Unit> {
      if (bad_row) return Unit{};
      const std::string text = std::string(kDeviceListColumns) + "WHERE " +
                               sql::in_list("device_registry.user_id", chunk.size()) +
                               " AND device_registry.device_id = ?";
      auto rows = collect_once(
          c, text,
          [&](sql::Statement& s) {
            for (const auto& user : chunk) s.bind_text(*user);
            s.bind_i32(device);
          },
          raw_device_list);
      if (!rows) return std::unexpected(rows.error());
      for (auto& raw : *rows) {
        auto record = decode_device_list(raw);
        if (!record) {
          bad_row = std::move(record).error();
          return Unit{};
        }
        out.push_back(std::move(*record));
      }
      return Unit{};
    });
    if (!read) return std::unexpected(database_error(std::move(read).error()));
    if (bad_row) return std::unexpected(std::move(*bad_row));
    return out;
  });
  co_return co_await run_exclusive(shared_, std::move(job));
}

StoreTask<void> SqliteStore::delete_device_list(std::string_view user) const {
  ConnJob<Unit> job = database_job<Unit>([owned = std::string(user), device = device_id_](sql::Connection& c) {
    return execute_by_text(c, "DELETE FROM device_registry WHERE user_id = ? AND device_id = ?", owned, device);
  });
  co_return to_void(co_await run_write(shared_, std::move(job)));
}

StoreTask<std::optional<Bytes>> SqliteStore::get_group_metadata(std::string_view group) const {
  ConnJob<std::optional<Bytes>> job = database_job<std::optional<Bytes>>(
      [owned = std::string(group), device = device_id_](sql::Connection& c) {
        return first_cached(
            c, "SELECT info FROM group_metadata WHERE group_jid = ? AND device_id = ? LIMIT ?",
            [&](sql::Statement& s) { s.bind_text(owned).bind_i32(device).bind_i64(1); },
            [](const sql::Row& r) { return read_bytes(r, 0); });
      });
  co_return co_await run_read(shared_, std::move(job));
}

StoreTask<void> SqliteStore::put_group_metadata(std::string_view group, Bytes info) const {
  const std::int64_t now = shared_->now_seconds();
  ConnJob<Unit> job = database_job<Unit>([owned = std::string(group), info = std::move(info), now,
                                          device = device_id_](sql::Connection& c) {
    return unit_of(execute_cached(
        c,
        "INSERT INTO group_metadata (group_jid, info, device_id, updated_at) VALUES (?, ?, ?, ?) "
        "ON CONFLICT (group_jid, device_id) DO UPDATE SET info = ?, updated_at = ?",
        [&](sql::Statement& s) {
          s.bind_text(owned).bind_blob(info).bind_i32(device).bind_i64(now).bind_blob(info).bind_i64(now);
        }));
  });
  co_return to_void(co_await run_write(shared_, std::move(job)));
}

StoreTask<void> SqliteStore::delete_group_metadata(std::string_view group) const {
  ConnJob<Unit> job = database_job<Unit>([owned = std::string(group), device = device_id_](sql::Connection& c) {
    return execute_by_text(c, "DELETE FROM group_metadata WHERE group_jid = ? AND device_id = ?", owned, device);
  });
  co_return to_void(co_await run_write(shared_, std::move(job)));
}

StoreTask<std::optional<store::TcTokenEntry>> SqliteStore::get_tc_token(std::string_view contact) const {
  using Found = std::optional<store::TcTokenEntry>;
  auto job = on_own_connection<Found>(shared_->pool, [owned = std::string(contact), device = device_id_](
                                                         sql::Connection& c) {
    return as_store(first_cached(
        c, "SELECT token, token_timestamp, sender_timestamp FROM tc_tokens WHERE jid = ? AND device_id = ?",
        [&](sql::Statement& s) { s.bind_text(owned).bind_i32(device); },
        [](const sql::Row& r) { return token_of(r, 0); }));
  });
  co_return co_await run_exclusive(shared_, std::move(job));
}

StoreTask<std::vector<std::optional<store::TcTokenEntry>>> SqliteStore::get_tc_tokens_batch(
    std::span<const store::SharedText> contacts) const {
  using List = std::vector<std::optional<store::TcTokenEntry>>;
  if (contacts.empty()) co_return List();
  auto job = on_own_connection<List>(shared_->pool, [list = std::vector<store::SharedText>(contacts.begin(), contacts.end()),
                                                     device = device_id_](sql::Connection& c) -> Outcome<List> {
    std::unordered_map<std::string, store::TcTokenEntry> found;
    found.reserve(list.size());
    auto read = sql::for_each_chunk(std::span<const store::SharedText>(list), kContactChunk,
                                    [&](std::span<const store::SharedText> chunk) -> SqlResult<Unit> {
      const std::string text = "SELECT jid, token, token_timestamp, sender_timestamp FROM tc_tokens WHERE " +
                               sql::in_list("jid", chunk.size()) + " AND device_id = ?";
      auto rows = collect_once(
          c, text,
          [&](sql::Statement& s) {
            for (const auto& contact : chunk) s.bind_text(*contact);
            s.bind_i32(device);
          },
          [](const sql::Row& r) -> SqlResult<std::pair<std::string, store::TcTokenEntry>> {
            auto jid = r.text(0);
            if (!jid) return std::unexpected(jid.error());
            auto entry = token_of(r, 1);
            if (!entry) return std::unexpected(entry.error());
            return std::pair<std::string, store::TcTokenEntry>(std::move(*jid), std::move(*entry));
          });
      if (!rows) return std::unexpected(rows.error());
      for (auto& row : *rows) found.insert_or_assign(std::move(row.first), std::move(row.second));
      return Unit{};
    });
    if (!read) return std::unexpected(database_error(std::move(read).error()));
    List out;
    out.reserve(list.size());
    for (const auto& contact : list) {
      const auto at = found.find(*contact);
      out.push_back(at == found.end() ? std::nullopt : std::optional<store::TcTokenEntry>(at->second));
    }
    return out;
  });
  co_return co_await run_exclusive(shared_, std::move(job));
}

StoreTask<void> SqliteStore::put_tc_token(std::string_view contact, const store::TcTokenEntry& entry) const {
  const std::int64_t now = shared_->now_seconds();
  ConnJob<Unit> job = database_job<Unit>([owned = std::string(contact), entry, now, device = device_id_](sql::Connection& c) {
    static const std::string text = std::string(kTokenInsert) +
                                    "ON CONFLICT (jid, device_id) DO UPDATE SET token = ?, token_timestamp = ?, "
                                    "sender_timestamp = ?, updated_at = ?";
    return unit_of(execute_cached(c, text, [&](sql::Statement& s) {
      s.bind_text(owned)
          .bind_blob(entry.token)
          .bind_i64(entry.token_timestamp)
          .bind_opt_i64(entry.sender_timestamp)
          .bind_i32(device)
          .bind_i64(now)
          .bind_blob(entry.token)
          .bind_i64(entry.token_timestamp)
          .bind_opt_i64(entry.sender_timestamp)
          .bind_i64(now);
    }));
  });
  co_return to_void(co_await run_write(shared_, std::move(job)));
}

StoreTask<void> SqliteStore::delete_tc_token(std::string_view contact) const {
  ConnJob<Unit> job = database_job<Unit>([owned = std::string(contact), device = device_id_](sql::Connection& c) {
    return execute_by_text(c, "DELETE FROM tc_tokens WHERE jid = ? AND device_id = ?", owned, device);
  });
  co_return to_void(co_await run_write(shared_, std::move(job)));
}

StoreTask<std::vector<store::SharedText>> SqliteStore::list_tc_token_jids() const {
  using List = std::vector<store::SharedText>;
  ConnJob<List> job = database_job<List>([device = device_id_](sql::Connection& c) {
    return collect_cached(
        c, "SELECT jid FROM tc_tokens WHERE device_id = ?", [&](sql::Statement& s) { s.bind_i32(device); },
        [](const sql::Row& r) -> SqlResult<store::SharedText> {
          auto jid = r.text(0);
          if (!jid) return std::unexpected(jid.error());
          return std::make_shared<const std::string>(std::move(*jid));
        });
  });
  co_return co_await run_read(shared_, std::move(job));
}

StoreTask<std::uint64_t> SqliteStore::delete_expired_tc_tokens(std::int64_t token_cutoff,
                                                               std::int64_t sender_cutoff) const {
  auto factory = [token_cutoff, sender_cutoff, device = device_id_] {
    return AttemptJob<std::uint64_t>([=](sql::Connection& c) -> std::expected<std::uint64_t, Failure> {
      auto deleted = execute_cached(
          c,
          "DELETE FROM tc_tokens WHERE (token = ? OR token_timestamp < ?) AND "
          "(sender_timestamp IS NULL OR sender_timestamp < ?) AND device_id = ?",
          [&](sql::Statement& s) {
            s.bind_blob(std::span<const std::uint8_t>()).bind_i64(token_cutoff).bind_i64(sender_cutoff).bind_i32(device);
          });
      if (!deleted) return std::unexpected(Failure(std::move(deleted).error()));
      return static_cast<std::uint64_t>(*deleted);
    });
  };
  co_return co_await write_labeled<std::uint64_t>(shared_, "delete_expired_tc_tokens", std::move(factory));
}

StoreTask<void> SqliteStore::put_tc_token_keep_newest(std::string_view contact, std::int64_t sender_timestamp) const {
  const std::int64_t now = shared_->now_seconds();
  ConnJob<Unit> job = database_job<Unit>([owned = std::string(contact), t = sender_timestamp, now,
                                          device = device_id_](sql::Connection& c) {
    // The stored sender time never moves back; the received token is left as it is.
    static const std::string text = std::string(kTokenInsert) +
                                    "ON CONFLICT (jid, device_id) DO UPDATE SET sender_timestamp = "
                                    "MAX(COALESCE(sender_timestamp, ?), ?), updated_at = ?";
    return unit_of(execute_cached(c, text, [&](sql::Statement& s) {
      s.bind_text(owned)
          .bind_blob(std::span<const std::uint8_t>())
          .bind_i64(t)
          .bind_i64(t)
          .bind_i32(device)
          .bind_i64(now)
          .bind_i64(t)
          .bind_i64(t)
          .bind_i64(now);
    }));
  });
  co_return to_void(co_await run_write(shared_, std::move(job)));
}

StoreTask<void> SqliteStore::store_received_tc_token(std::string_view contact, Bytes token,
                                                     std::int64_t token_timestamp) const {
  const std::int64_t now = shared_->now_seconds();
  // The write lock is taken before the read, so two stores for one contact cannot both pass the age test
  // against the same old row.
  auto factory = labelled_transaction(
      [owned = store::share_text(contact), token = std::move(token), t = token_timestamp, now,
       device = device_id_](sql::Connection& c) -> SqlResult<Unit> {
        auto stored = first_cached(
            c, "SELECT token, token_timestamp FROM tc_tokens WHERE jid = ? AND device_id = ? LIMIT ?",
            [&](sql::Statement& s) { s.bind_text(*owned).bind_i32(device).bind_i64(1); },
            [](const sql::Row& r) -> SqlResult<std::pair<bool, std::int64_t>> {
              auto kept = r.blob_view(0);
              if (!kept) return std::unexpected(kept.error());
              auto time = r.i64(1);
              if (!time) return std::unexpected(time.error());
              return std::pair<bool, std::int64_t>(!kept->empty(), *time);
            });
        if (!stored) return std::unexpected(stored.error());
        if (*stored && (*stored)->first && t < (*stored)->second) return Unit{};
        static const std::string text = std::string(kTokenInsert) +
                                        "ON CONFLICT (jid, device_id) DO UPDATE SET token = ?, token_timestamp = ?, "
                                        "updated_at = ?";
        return unit_of(execute_cached(c, text, [&](sql::Statement& s) {
          s.bind_text(*owned)
              .bind_blob(token)
              .bind_i64(t)
              .bind_null()
              .bind_i32(device)
              .bind_i64(now)
              .bind_blob(token)
              .bind_i64(t)
              .bind_i64(now);
        }));
      },
      true);
  co_return to_void(co_await write_labeled<Unit>(shared_, "store_received_tc_token", std::move(factory)));
}

}  // namespace orvalis::sqlite_storage
