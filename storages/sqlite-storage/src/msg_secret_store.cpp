// MsgSecretBackend: the batch write with its merge rule, the read, and the expiry sweep.
#include "internal/operations.h"
#include "orvalis/sqlite_storage/sql/query.h"
#include "orvalis/sqlite_storage/sqlite_store.h"

namespace orvalis::sqlite_storage_internal {
namespace {

constexpr std::size_t kSecretChunk = 100;

constexpr std::string_view kSecretColumns =
    "INSERT INTO msg_secrets (chat, sender, msg_id, secret, device_id, expires_at, message_ts) VALUES ";
// Never expiring wins over any deadline, a deadline only moves later, the message time only grows.
constexpr std::string_view kSecretMerge =
    " ON CONFLICT (chat, sender, msg_id, device_id) DO UPDATE SET secret = excluded.secret, "
    "expires_at = CASE WHEN msg_secrets.expires_at = 0 OR excluded.expires_at = 0 THEN 0 "
    "ELSE MAX(msg_secrets.expires_at, excluded.expires_at) END, "
    "message_ts = MAX(msg_secrets.message_ts, excluded.message_ts)";

void bind_secret(sql::Statement& s, const store::MsgSecretEntry& e, std::int32_t device) {
  s.bind_text(*e.chat)
      .bind_text(*e.sender)
      .bind_text(*e.msg_id)
      .bind_blob(e.secret.span())
      .bind_i32(device)
      .bind_i64(e.expires_at)
      .bind_i64(e.message_ts);
}

SqlResult<Unit> write_secrets(sql::Connection& c, std::span<const store::MsgSecretEntry> entries, std::int32_t device) {
  if (entries.size() == 1) {
    static const std::string single = std::string(kSecretColumns) + "(?, ?, ?, ?, ?, ?, ?)" + std::string(kSecretMerge);
    return unit_of(execute_cached(c, single, [&](sql::Statement& s) { bind_secret(s, entries[0], device); }));
  }
  return sql::for_each_chunk(entries, kSecretChunk, [&](std::span<const store::MsgSecretEntry> chunk) -> SqlResult<Unit> {
    const std::string text =
        std::string(kSecretColumns) + sql::values_rows(chunk.size(), 7) + std::string(kSecretMerge);
    return unit_of(execute_once(c, text, [&](sql::Statement& s) {
      for (const auto& e : chunk) bind_secret(s, e, device);
    }));
  });
}

}  // namespace
}  // namespace orvalis::sqlite_storage_internal

namespace orvalis::sqlite_storage {

using namespace sqlite_storage_internal;  // NOLINT: the store's own internals
using store::StoreTask;

StoreTask<void> SqliteStore::put_msg_secrets(std::span<const store::MsgSecretEntry> entries) const {
  if (entries.empty()) co_return StoreResult<void>();
  auto list = std::make_shared<const std::vector<store::MsgSecretEntry>>(entries.begin(), entries.end());
  auto factory = labelled_transaction(
      [list, device = device_id_](sql::Connection& c) { return write_secrets(c, *list, device); }, true);
  co_return to_void(co_await write_labeled<Unit>(shared_, "put_msg_secrets", std::move(factory), Durability::Full));
}

StoreTask<std::optional<store::StoredMsgSecret>> SqliteStore::get_msg_secret(std::string_view chat,
                                                                             std::string_view sender,
                                                                             std::string_view msg_id) const {
  SelfJob<std::optional<store::StoredMsgSecret>> job =
      [pool = shared_->pool, chat = std::string(chat), sender = std::string(sender), id = std::string(msg_id),
       device = device_id_]() -> Outcome<std::optional<store::StoredMsgSecret>> {
    auto conn = pool->get();
    if (!conn) return std::unexpected(connection_error(conn.error()));
    auto stmt = (*conn)->cached(
        "SELECT secret, message_ts FROM msg_secrets WHERE chat = ? AND sender = ? AND msg_id = ? AND device_id = ? "
        "LIMIT 1");
    if (!stmt) return std::unexpected(database_error(stmt.error()));
    (*stmt)->bind_text(chat).bind_text(sender).bind_text(id).bind_i32(device);
    auto found = (*stmt)->step();
    if (!found) return std::unexpected(database_error(found.error()));
    if (!*found) return std::nullopt;
    const sql::Row row = (*stmt)->row();
    auto secret = row.blob_view(0);
    if (!secret) return std::unexpected(database_error(secret.error()));
    if (secret->size() != 32) return std::unexpected(store::StoreError::invalid_message_secret(secret->size()));
    auto time = row.i64(1);
    if (!time) return std::unexpected(database_error(time.error()));
    store::StoredMsgSecret out;
    out.secret = store::MessageSecret(std::span<const std::uint8_t, 32>(secret->data(), 32));
    if (*time != 0) out.message_ts = *time;
    return std::optional<store::StoredMsgSecret>(std::move(out));
  };
  co_return co_await run_exclusive(shared_, std::move(job));
}

StoreTask<std::uint64_t> SqliteStore::delete_expired_msg_secrets(std::int64_t now) const {
  auto factory = [now, device = device_id_] {
    return AttemptJob<std::uint64_t>([now, device](sql::Connection& c) -> std::expected<std::uint64_t, Failure> {
      auto deleted = execute_cached(c,
                                    "DELETE FROM msg_secrets WHERE expires_at <> ? AND expires_at <= ? AND device_id = ?",
                                    [&](sql::Statement& s) { s.bind_i64(0).bind_i64(now).bind_i32(device); });
      if (!deleted) return std::unexpected(Failure(deleted.error()));
      return static_cast<std::uint64_t>(*deleted);
    });
  };
  co_return co_await write_labeled<std::uint64_t>(shared_, "delete_expired_msg_secrets", std::move(factory));
}

}  // namespace orvalis::sqlite_storage
