// ProtocolBackend, slots 30 to 43: sent payloads kept for retries, and the journal of decrypted inbound
// messages that wait for their commit, with size-bounded reads and compare-and-swap.
#include "internal/operations.h"
#include "internal/pending_rows.h"
#include "orvalis/sqlite_storage/sqlite_store.h"

namespace orvalis::sqlite_storage_internal {
namespace {

using store::PayloadFingerprint;
using store::PendingCasOutcome;

template <typename V, typename Work>
auto attempt_factory(Work work) {
  return [work] { return AttemptJob<V>([work](sql::Connection& c) -> std::expected<V, Failure> { return work(c); }); };
}

template <typename V>
std::expected<V, Failure> sql_failure(sql::Error e) {
  return std::unexpected(Failure(std::move(e)));
}

std::expected<std::optional<Bytes>, Failure> read_sent_payload(sql::Connection& c, std::string_view chat,
                                                               std::string_view id, std::int32_t device) {
  auto found = first_cached(
      c, "SELECT payload FROM sent_messages WHERE chat_jid = ? AND message_id = ? AND device_id = ? LIMIT ?",
      [&](sql::Statement& s) { s.bind_text(chat).bind_text(id).bind_i32(device).bind_i64(1); },
      [](const sql::Row& r) { return read_bytes(r, 0); });
  if (!found) return sql_failure<std::optional<Bytes>>(std::move(found).error());
  return std::move(*found);
}

std::expected<std::uint64_t, Failure> delete_older(sql::Connection& c, std::string_view text, std::int64_t cutoff,
                                                   std::int32_t device) {
  auto deleted = execute_cached(c, text, [&](sql::Statement& s) { s.bind_i64(cutoff).bind_i32(device); });
  if (!deleted) return sql_failure<std::uint64_t>(std::move(deleted).error());
  return static_cast<std::uint64_t>(*deleted);
}

// What a compare-and-swap does with the row it found.
enum class CasEffect : std::uint8_t { None, Write, Delete };
struct CasDecision {
  CasEffect effect;
  PendingCasOutcome outcome;
};

// `current` is absent when there is no row. A replacement already in place counts as applied; with no row
// there is nothing in place, whatever the replacement's own fingerprint says, so the row is written when
// nothing was expected.
CasDecision decide(bool replace, const PayloadFingerprint& current, const PayloadFingerprint& expected,
                   const PayloadFingerprint& replacement) {
  if (replace && current && current == replacement) return {CasEffect::None, PendingCasOutcome::Applied};
  if (current == expected) return {replace ? CasEffect::Write : CasEffect::Delete, PendingCasOutcome::Applied};
  return {CasEffect::None, PendingCasOutcome::Conflict};
}

struct CasRequest {
  store::PendingInboundKey key;
  PayloadFingerprint expected;
  std::optional<store::PendingInboundRecord> replacement;  // none: delete
  store::OwnerHandle owner;
  std::uint64_t limit = 0;
  std::int64_t now = 0;  // Unix seconds, for a replacement's inserted_at
};

std::expected<PendingCasOutcome, Failure> compare_and_swap(sql::Connection& c, const CasRequest& r,
                                                           std::int32_t device) {
  auto current = read_pending_payload_bounded(c, device, r.key.chat, r.key.sender, r.key.id, r.limit, r.owner);
  if (!current) return std::unexpected(std::move(current).error());
  const PayloadFingerprint found = *current ? (*current)->digest : PayloadFingerprint();
  const CasDecision d = decide(r.replacement.has_value(), found, r.expected,
                               r.replacement ? r.replacement->digest : PayloadFingerprint());
  SqlResult<Unit> written = Unit{};
  if (d.effect == CasEffect::Write) {
    written = replace_pending_inbound_row(c, r.key.chat, r.key.sender, r.key.id, r.replacement->payload, device, r.now);
  } else if (d.effect == CasEffect::Delete) {
    written = delete_pending_inbound_row(c, r.key.chat, r.key.sender, r.key.id, device);
  }
  if (!written) return sql_failure<PendingCasOutcome>(std::move(written).error());
  return d.outcome;
}

}  // namespace
}  // namespace orvalis::sqlite_storage_internal

namespace orvalis::sqlite_storage {

using namespace sqlite_storage_internal;  // NOLINT: the store's own internals
using store::StoreTask;

StoreTask<void> SqliteStore::store_sent_message(std::string_view chat, std::string_view message_id,
                                                Bytes payload) const {
  // The store's clock, not SQLite's: the expiry compares this column with cut-offs of the same clock.
  auto factory = labelled_statement([chat = store::share_text(chat), id = store::share_text(message_id),
                                     payload = std::move(payload), device = device_id_,
                                     now = shared_->now_seconds()](sql::Connection& c) {
    return unit_of(execute_cached(
        c, "REPLACE INTO sent_messages (chat_jid, message_id, payload, device_id, created_at) VALUES (?, ?, ?, ?, ?)",
        [&](sql::Statement& s) {
          s.bind_text(*chat).bind_text(*id).bind_blob(payload).bind_i32(device).bind_i64(now);
        }));
  });
  co_return to_void(co_await write_labeled<Unit>(shared_, "store_sent_message", std::move(factory), Durability::Full));
}

StoreTask<std::optional<Bytes>> SqliteStore::get_sent_message(std::string_view chat,
                                                              std::string_view message_id) const {
  auto factory = attempt_factory<std::optional<Bytes>>(
      [chat = store::share_text(chat), id = store::share_text(message_id), device = device_id_](sql::Connection& c) {
        return read_sent_payload(c, *chat, *id, device);
      });
  co_return co_await read_labeled<std::optional<Bytes>>(shared_, "get_sent_message", std::move(factory));
}

StoreTask<std::optional<Bytes>> SqliteStore::take_sent_message(std::string_view chat,
                                                               std::string_view message_id) const {
  auto factory = attempt_factory<std::optional<Bytes>>(
      [chat = store::share_text(chat), id = store::share_text(message_id), device = device_id_](sql::Connection& c) {
        // Immediate: the write lock is held from the read to the delete, so only one take gets the payload.
        return in_transaction(c, true, [&]() -> std::expected<std::optional<Bytes>, Failure> {
          auto payload = read_sent_payload(c, *chat, *id, device);
          if (!payload || !*payload) return payload;
          auto deleted =
              execute_cached(c, "DELETE FROM sent_messages WHERE chat_jid = ? AND message_id = ? AND device_id = ?",
                             [&](sql::Statement& s) { s.bind_text(*chat).bind_text(*id).bind_i32(device); });
          if (!deleted) return sql_failure<std::optional<Bytes>>(std::move(deleted).error());
          return payload;
        });
      });
  co_return co_await write_labeled<std::optional<Bytes>>(shared_, "take_sent_message", std::move(factory));
}

StoreTask<std::uint64_t> SqliteStore::delete_expired_sent_messages(std::int64_t cutoff) const {
  auto factory = attempt_factory<std::uint64_t>([cutoff, device = device_id_](sql::Connection& c) {
    return delete_older(c, "DELETE FROM sent_messages WHERE created_at < ? AND device_id = ?", cutoff, device);
  });
  co_return co_await write_labeled<std::uint64_t>(shared_, "delete_expired_sent_messages", std::move(factory));
}

StoreTask<void> SqliteStore::store_pending_inbound(std::string_view chat, std::string_view sender, std::string_view id,
                                                   Bytes message) const {
  auto factory = labelled_statement([chat = store::share_text(chat), sender = store::share_text(sender),
                                     id = store::share_text(id), message = std::move(message), device = device_id_,
                                     now = shared_->now_seconds()](sql::Connection& c) {
    return replace_pending_inbound_row(c, *chat, *sender, *id, message, device, now);
  });
  co_return to_void(
      co_await write_labeled<Unit>(shared_, "store_pending_inbound", std::move(factory), Durability::Full));
}

StoreTask<std::optional<Bytes>> SqliteStore::get_pending_inbound(std::string_view chat, std::string_view sender,
                                                                 std::string_view id) const {
  auto factory = attempt_factory<std::optional<Bytes>>(
      [chat = store::share_text(chat), sender = store::share_text(sender), id = store::share_text(id),
       device = device_id_](sql::Connection& c) -> std::expected<std::optional<Bytes>, Failure> {
        auto found = first_cached(
            c,
            "SELECT message FROM pending_inbound_messages WHERE chat = ? AND sender = ? AND id = ? AND device_id = ? "
            "LIMIT ?",
            [&](sql::Statement& s) {
              s.bind_text(*chat).bind_text(*sender).bind_text(*id).bind_i32(device).bind_i64(1);
            },
            [](const sql::Row& r) { return read_bytes(r, 0); });
        if (!found) return sql_failure<std::optional<Bytes>>(std::move(found).error());
        return std::move(*found);
      });
  co_return co_await read_labeled<std::optional<Bytes>>(shared_, "get_pending_inbound", std::move(factory));
}

StoreTask<void> SqliteStore::delete_pending_inbound(std::string_view chat, std::string_view sender,
                                                    std::string_view id) const {
  auto factory = labelled_statement(
      [chat = store::share_text(chat), sender = store::share_text(sender), id = store::share_text(id),
       device = device_id_](sql::Connection& c) { return delete_pending_inbound_row(c, *chat, *sender, *id, device); });
  co_return to_void(co_await write_labeled<Unit>(shared_, "delete_pending_inbound", std::move(factory)));
}

StoreTask<std::uint64_t> SqliteStore::delete_expired_pending_inbound(std::int64_t cutoff) const {
  auto factory = attempt_factory<std::uint64_t>([cutoff, device = device_id_](sql::Connection& c) {
    return delete_older(c, "DELETE FROM pending_inbound_messages WHERE inserted_at < ? AND device_id = ?", cutoff,
                        device);
  });
  co_return co_await write_labeled<std::uint64_t>(shared_, "delete_expired_pending_inbound", std::move(factory));
}

StoreTask<std::optional<store::PendingInboundRecord>> SqliteStore::read_pending_inbound_bounded(
    const store::PendingInboundKey& key, std::uint64_t limit, store::OwnerHandle owner) const {
  auto factory = attempt_factory<std::optional<store::PendingInboundRecord>>(
      [key, limit, owner = std::move(owner), device = device_id_](sql::Connection& c) {
        return read_pending_payload_bounded(c, device, key.chat, key.sender, key.id, limit, owner);
      });
  co_return co_await read_labeled<std::optional<store::PendingInboundRecord>>(shared_, "read_pending_inbound_bounded",
                                                                              std::move(factory));
}

StoreTask<std::optional<store::GroupPendingMatch>> SqliteStore::read_pending_inbound_group_bounded(
    const store::PendingInboundKey& key, std::uint64_t limit, store::OwnerHandle owner) const {
  using Found = std::optional<store::GroupPendingMatch>;
  if (key.sender.size() > kGroupSenderBytesMax) {
    co_return std::unexpected(store::StoreError::validation("group pending sender exceeds bound"));
  }
  auto factory =
      attempt_factory<Found>([key, limit, owner = std::move(owner), device = device_id_](sql::Connection& c) {
        // One transaction, so the listing and the payload read see the same rows.
        return in_transaction(c, false, [&]() -> std::expected<Found, Failure> {
          auto listed = collect_cached(
              c,
              "SELECT CASE WHEN length(CAST(sender AS BLOB)) <= 128 THEN sender ELSE NULL END AS sender FROM "
              "pending_inbound_messages WHERE device_id = ? AND chat = ? AND id = ? LIMIT 401",
              [&](sql::Statement& s) { s.bind_i32(device).bind_text(key.chat).bind_text(key.id); },
              [](const sql::Row& r) { return r.opt_text(0); });
          if (!listed) return sql_failure<Found>(std::move(listed).error());
          auto match = resolve_group_pending_sender(key.sender, *listed);
          if (!match) return std::unexpected(Failure(std::move(match).error()));
          if (!*match) return Found();
          auto record = read_pending_payload_bounded(c, device, key.chat, **match, key.id, limit, owner);
          if (!record) return std::unexpected(std::move(record).error());
          if (!*record) return Found();
          return Found(store::GroupPendingMatch{std::move(**match), std::move(**record)});
        });
      });
  co_return co_await read_labeled<Found>(shared_, "read_pending_inbound_group_bounded", std::move(factory));
}

StoreTask<store::PendingCasOutcome> SqliteStore::replace_pending_inbound_if(const store::PendingInboundKey& key,
                                                                            store::PayloadFingerprint expected,
                                                                            store::PendingInboundRecord replacement,
                                                                            std::uint64_t limit) const {
  if (replacement.payload.size() > limit) {
    co_return std::unexpected(store::StoreError::validation("pending inbound replacement length " +
                                                            std::to_string(replacement.payload.size()) +
                                                            " exceeds limit " + std::to_string(limit)));
  }
  auto request = std::make_shared<const CasRequest>(CasRequest{key, expected,
                                                               std::optional<store::PendingInboundRecord>(replacement),
                                                               replacement.owner, limit, shared_->now_seconds()});
  auto factory = attempt_factory<store::PendingCasOutcome>([request, device = device_id_](sql::Connection& c) {
    // Immediate: no other writer comes between the comparison and the write.
    return in_transaction(c, true, [&] { return compare_and_swap(c, *request, device); });
  });
  co_return co_await write_labeled<store::PendingCasOutcome>(shared_, "replace_pending_inbound_if", std::move(factory),
                                                             Durability::Full);
}

StoreTask<store::PendingCasOutcome> SqliteStore::delete_pending_inbound_if(const store::PendingInboundKey& key,
                                                                           store::PayloadFingerprint expected,
                                                                           store::OwnerHandle owner,
                                                                           std::uint64_t limit) const {
  auto request = std::make_shared<const CasRequest>(CasRequest{key, expected, std::nullopt, std::move(owner), limit});
  auto factory = attempt_factory<store::PendingCasOutcome>([request, device = device_id_](sql::Connection& c) {
    return in_transaction(c, true, [&] { return compare_and_swap(c, *request, device); });
  });
  co_return co_await write_labeled<store::PendingCasOutcome>(shared_, "delete_pending_inbound_if", std::move(factory));
}

StoreTask<void> SqliteStore::store_pending_inbound_batch(std::span<const store::PendingInboundEntry> entries) const {
  if (entries.empty()) co_return StoreResult<void>();
  auto list = std::make_shared<const std::vector<store::PendingInboundEntry>>(entries.begin(), entries.end());
  auto factory = labelled_transaction(
      [list, device = device_id_, now = shared_->now_seconds()](sql::Connection& c) -> SqlResult<Unit> {
        for (const auto& e : *list) {
          if (auto r = replace_pending_inbound_row(c, e.chat, e.sender, e.id, e.message, device, now); !r) return r;
        }
        return Unit{};
      });
  co_return to_void(
      co_await write_labeled<Unit>(shared_, "store_pending_inbound_batch", std::move(factory), Durability::Full));
}

StoreTask<void> SqliteStore::delete_pending_inbound_batch(std::span<const store::PendingInboundKey> keys) const {
  if (keys.empty()) co_return StoreResult<void>();
  auto list = std::make_shared<const std::vector<store::PendingInboundKey>>(keys.begin(), keys.end());
  auto factory = labelled_transaction([list, device = device_id_](sql::Connection& c) -> SqlResult<Unit> {
    for (const auto& k : *list) {
      if (auto r = delete_pending_inbound_row(c, k.chat, k.sender, k.id, device); !r) return r;
    }
    return Unit{};
  });
  co_return to_void(co_await write_labeled<Unit>(shared_, "delete_pending_inbound_batch", std::move(factory)));
}

}  // namespace orvalis::sqlite_storage
