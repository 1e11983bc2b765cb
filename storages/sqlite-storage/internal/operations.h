// What the store operations share: running statements of fixed text from a connection's cache or of text
// made for one call, reading columns into the contract's values, transactions around a job's work, and
// turning outcomes into results.
#pragma once

#include <zadazi/crypto/secret.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/runners.h"
#include "orvalis/sqlite_storage/sql/connection.h"
#include "orvalis/store/types.h"

namespace orvalis::sqlite_storage_internal {

using store::Bytes;
using store::SharedText;
using store::StoreResult;

template <typename T>
using SqlResult = std::expected<T, sql::Error>;

// A fixed text from the cache: bound by `bind`, stepped to its end; the rows changed.
template <typename Bind>
SqlResult<std::int64_t> execute_cached(sql::Connection& c, std::string_view text, Bind&& bind) {
  auto stmt = c.cached(text);
  if (!stmt) return std::unexpected(std::move(stmt).error());
  bind(**stmt);
  return (*stmt)->execute();
}

template <typename Bind, typename Read>
SqlResult<std::optional<sql::RowValue<Read>>> first_cached(sql::Connection& c, std::string_view text, Bind&& bind,
                                                           Read&& read) {
  auto stmt = c.cached(text);
  if (!stmt) return std::unexpected(std::move(stmt).error());
  bind(**stmt);
  return (*stmt)->first(read);
}

template <typename Bind, typename Read>
SqlResult<std::vector<sql::RowValue<Read>>> collect_cached(sql::Connection& c, std::string_view text, Bind&& bind,
                                                           Read&& read) {
  auto stmt = c.cached(text);
  if (!stmt) return std::unexpected(std::move(stmt).error());
  bind(**stmt);
  return (*stmt)->collect(read);
}

// A text made for this call (an IN list, a multi-row VALUES, raw SQL): prepared, run and finalised.
template <typename Bind>
SqlResult<std::int64_t> execute_once(sql::Connection& c, const std::string& text, Bind&& bind) {
  auto stmt = c.prepare(text);
  if (!stmt) return std::unexpected(std::move(stmt).error());
  bind(*stmt);
  return stmt->execute();
}

template <typename Bind, typename Read>
SqlResult<std::vector<sql::RowValue<Read>>> collect_once(sql::Connection& c, const std::string& text, Bind&& bind,
                                                         Read&& read) {
  auto stmt = c.prepare(text);
  if (!stmt) return std::unexpected(std::move(stmt).error());
  bind(*stmt);
  return stmt->collect(read);
}

// A blob column as shared bytes, the read vector taken over without a second copy.
inline SqlResult<Bytes> read_bytes(const sql::Row& row, int col) {
  auto blob = row.blob(col);
  if (!blob) return std::unexpected(std::move(blob).error());
  return Bytes::from_vector(std::move(*blob));
}

inline SqlResult<Unit> unit_of(SqlResult<std::int64_t> r) {
  if (!r) return std::unexpected(std::move(r).error());
  return Unit{};
}

// A run-once job's database failure, as the store reports it.
template <typename V>
Outcome<V> as_store(SqlResult<V> r) {
  if (!r) return std::unexpected(database_error(std::move(r).error()));
  return std::move(*r);
}

inline StoreResult<void> to_void(const Outcome<Unit>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

// Runs `work` (answering std::expected<V, Failure>) inside one transaction begun with BEGIN (a savepoint
// when one is open) or BEGIN IMMEDIATE: committed when it succeeds, rolled back at its first failure, which
// is answered (the ROLLBACK's own failure in its place, unless the manager was already broken).
template <typename Work>
auto in_transaction(sql::Connection& c, bool immediate, Work&& work) -> decltype(work()) {
  if (auto begun = immediate ? c.begin_immediate() : c.begin(); !begun) {
    return std::unexpected(Failure(std::move(begun).error()));
  }
  auto result = work();
  if (!result) {
    const bool was_broken = c.broken();
    if (auto rolled_back = c.rollback(); !rolled_back && !was_broken) {
      return std::unexpected(Failure(std::move(rolled_back).error()));
    }
    return result;
  }
  if (auto committed = c.commit(); !committed) return std::unexpected(Failure(std::move(committed).error()));
  return result;
}

// A self-contained job: takes its own connection of `pool` and runs `work` (answering Outcome<V>) on it once.
template <typename V, typename Work>
SelfJob<V> on_own_connection(std::shared_ptr<Pool> pool, Work work) {
  return [pool = std::move(pool), work = std::move(work)]() mutable -> Outcome<V> {
    auto conn = pool->get();
    if (!conn) return std::unexpected(connection_error(conn.error()));
    return work(**conn);
  };
}

// A run-once job's value or its database failure, as Outcome.
template <typename V, typename Work>
auto database_job(Work work) {
  return [work = std::move(work)](sql::Connection& c) mutable -> Outcome<V> { return as_store(work(c)); };
}

// The factory of a labelled write whose job runs `run(connection)` (answering SqlResult<Unit>) once in
// autocommit; every attempt gets a fresh job over the same captured values.
template <typename Run>
auto labelled_statement(Run run) {
  return [run] {
    return AttemptJob<Unit>([run](sql::Connection& c) -> std::expected<Unit, Failure> { return run(c); });
  };
}

// As labelled_statement, with the job's statements in one transaction (BEGIN, or BEGIN IMMEDIATE).
template <typename Run>
auto labelled_transaction(Run run, bool immediate = false) {
  return [run, immediate] {
    return AttemptJob<Unit>([run, immediate](sql::Connection& c) -> std::expected<Unit, Failure> {
      return in_transaction(c, immediate, [&]() -> std::expected<Unit, Failure> { return run(c); });
    });
  };
}

// A statement of fixed text whose parameters are one text key and the device id: the first column of its
// row as shared bytes, or none; or run to its end.
[[nodiscard]] SqlResult<std::optional<Bytes>> read_blob_by_text(sql::Connection& c, std::string_view text,
                                                                std::string_view key, std::int32_t device);
[[nodiscard]] SqlResult<Unit> execute_by_text(sql::Connection& c, std::string_view text, std::string_view key,
                                              std::int32_t device);

// DELETE FROM <table> WHERE device_id = ? AND <column> IN (...), one statement per chunk of texts.
[[nodiscard]] SqlResult<Unit> delete_texts_chunked(sql::Connection& c, std::string_view table,
                                                   std::string_view column, std::span<const SharedText> keys,
                                                   std::int32_t device, std::size_t chunk);

// Bytes that hold key material: wiped when they go.
struct WipedBuffer {
  std::vector<std::uint8_t> bytes;
  WipedBuffer() = default;
  explicit WipedBuffer(std::vector<std::uint8_t> b) : bytes(std::move(b)) {}
  WipedBuffer(WipedBuffer&& other) noexcept : bytes(std::move(other.bytes)) { other.bytes.clear(); }
  WipedBuffer& operator=(WipedBuffer&& other) noexcept {
    if (this != &other) {
      zadazi::crypto::secure_wipe(bytes);
      bytes = std::move(other.bytes);
      other.bytes.clear();
    }
    return *this;
  }
  WipedBuffer(const WipedBuffer& other) : bytes(other.bytes) {}
  ~WipedBuffer() { zadazi::crypto::secure_wipe(bytes); }
};

}  // namespace orvalis::sqlite_storage_internal
