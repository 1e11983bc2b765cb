// How a store operation runs: the runner picks a pool and a gate, takes one permit (first come, first
// served, no time-out), hands the job and the permit to the runtime's blocking pool, and turns the outcome
// into the operation's value or a StoreError. On the blocking thread the harness takes a connection, wraps
// the job in a transaction where the variant says so, gives the connection back, and only then releases
// the permit or hands it back with the result (so a write can await the commit barrier under it). A caller
// that gives up never cuts a job short: the permit goes when the job's result is dropped.
//
// Writers go one at a time: on a main pool of two or more connections a write holds the single permit of
// the writer gate as well as one of the write gate (which the main pool's reads share), so writers queue
// here in order instead of starving one another inside SQLite's busy handler.
//
// Labelled operations run through retry_on_busy: an attempt that finds the database locked or busy is
// repeated after the pauses of the store's BusyRetry (without a permit while it sleeps); the attempt that
// finds no pause left ends in StoreError::RetriesExhausted.
//
// A write asked to be durable (it reserves key material, or records a message whose receipt is or will be
// acknowledged) commits with synchronous = FULL, so a power cut cannot take it back once it reported.
#pragma once

#include <platform/log/log.h>
#include <zadazi/runtime/blocking.h>
#include <zadazi/runtime/semaphore.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "internal/errors.h"
#include "internal/pool.h"
#include "internal/store_shared.h"

namespace orvalis::sqlite_storage_internal {

using store::StoreError;
using zadazi::runtime::Task;

// The value of an operation that answers nothing.
struct Unit {
  friend bool operator==(Unit, Unit) = default;
};

template <typename V>
using Outcome = std::expected<V, StoreError>;
// What a labelled job returns: a raw database error for the busy retry to judge, or a StoreError of a data
// check, which passes through unchanged.
using Failure = std::variant<sql::Error, StoreError>;

template <typename V>
using ConnJob = std::move_only_function<Outcome<V>(sql::Connection&)>;
template <typename V>
using AttemptJob = std::move_only_function<std::expected<V, Failure>(sql::Connection&)>;
template <typename V>
using SelfJob = std::move_only_function<Outcome<V>()>;

// One permit of a gate (and, for a write on a main pool of two or more, the writer gate's), keeping the
// gates alive for as long as they are held.
struct Permit {
  std::shared_ptr<zadazi::runtime::AsyncSemaphore> gate;
  zadazi::runtime::SemaphorePermit permit;
  std::shared_ptr<zadazi::runtime::AsyncSemaphore> writer_gate;
  zadazi::runtime::SemaphorePermit writer;

  void release() noexcept {
    permit.release();
    gate.reset();
    writer.release();
    writer_gate.reset();
  }
};

// How a write's commit reaches the disk: as the store is set up, or synchronous = FULL for this commit.
enum class Durability : std::uint8_t { AsConfigured, Full };

inline constexpr std::string_view kStoreTarget = "orvalis_sqlite_storage::sqlite_store";

[[nodiscard]] Task<std::optional<Permit>> acquire(std::shared_ptr<zadazi::runtime::AsyncSemaphore> gate);
// The writer gate's permit (when the store has one), then one of the write gate.
[[nodiscard]] Task<std::optional<Permit>> acquire_write(std::shared_ptr<const StoreShared> s);
[[nodiscard]] StoreError gate_closed();
// Awaits the store's barrier, if any; its failure is StoreError::Database around CommitBarrierError.
[[nodiscard]] Task<Outcome<Unit>> await_commit_barrier(std::shared_ptr<const StoreShared> s);
void log_busy_retry(std::string_view op, std::uint32_t attempt, std::uint32_t attempts, std::uint64_t delay_ms,
                    const sql::Error& e);

// Runs `job` on `conn` with synchronous = FULL when `durability` asks for it and the connection is set up
// with less, putting the connection's own setting back afterwards.
template <typename R, typename Job>
R call_with_durability(sql::Connection& conn, Job& job, sqlite_storage::SynchronousMode configured,
                       Durability durability) {
  using E = typename R::error_type;
  const bool raise = durability == Durability::Full && configured != sqlite_storage::SynchronousMode::Full;
  if (raise) {
    auto set = conn.cached("PRAGMA synchronous = FULL");
    auto ran = set ? (*set)->execute() : std::expected<std::int64_t, sql::Error>(std::unexpect, set.error());
    if (!ran) {
      if constexpr (std::is_same_v<E, Failure>) {
        return std::unexpected(Failure(std::move(ran).error()));
      } else {
        return std::unexpected(database_error(std::move(ran).error()));
      }
    }
  }
  R value = job(conn);
  if (raise) {
    // A connection left at FULL is only slower: a failure here does not undo the committed write.
    const std::string_view restore =
        configured == sqlite_storage::SynchronousMode::Off ? "PRAGMA synchronous = OFF" : "PRAGMA synchronous = NORMAL";
    if (auto back = conn.cached(restore)) (void)(*back)->execute();
  }
  return value;
}

// ---- Harness bodies: run on a blocking thread. The pooled connection always goes back (at the end of
//      the inner scope) before the permit is released. ----

// Takes a connection, calls the job once and frees it; the connection goes back when this returns. Without
// a connection the job is dropped uncalled.
template <typename R, typename Job>
R call_on_connection(Pool& pool, Job& job, sqlite_storage::SynchronousMode configured = {},
                     Durability durability = Durability::AsConfigured) {
  auto conn = pool.get();
  if (!conn) return std::unexpected(typename R::error_type(connection_error(conn.error())));
  R value = call_with_durability<R>(**conn, job, configured, durability);
  job = nullptr;
  return value;
}

template <typename V>
Outcome<std::pair<V, Permit>> read_in_transaction_body(std::shared_ptr<Pool> pool, ConnJob<V> job, Permit permit) {
  Outcome<V> result = [&]() -> Outcome<V> {
    auto conn = pool->get();
    if (!conn) return std::unexpected(connection_error(conn.error()));
    if (auto begun = (*conn)->begin(); !begun) return std::unexpected(database_error(std::move(begun).error()));
    Outcome<V> value = job(**conn);
    job = nullptr;
    if (value) {
      if (auto committed = (*conn)->commit(); !committed) {
        return std::unexpected(database_error(std::move(committed).error()));
      }
      return value;
    }
    if ((*conn)->broken()) return value;
    if (auto rolled_back = (*conn)->rollback(); !rolled_back) {
      return std::unexpected(database_error(std::move(rolled_back).error()));
    }
    return value;
  }();
  pool.reset();
  if (!result) {
    permit.release();
    return std::unexpected(std::move(result).error());
  }
  return std::pair<V, Permit>(std::move(*result), std::move(permit));
}

template <typename V>
Outcome<V> read_body(std::shared_ptr<Pool> pool, ConnJob<V> job, std::optional<Permit> permit) {
  Outcome<V> result = call_on_connection<Outcome<V>>(*pool, job);
  if (permit) permit->release();
  pool.reset();
  return result;
}

template <typename V>
std::pair<std::expected<V, Failure>, Permit> write_attempt_body(std::shared_ptr<Pool> pool, AttemptJob<V> job,
                                                                Permit permit,
                                                                sqlite_storage::SynchronousMode configured,
                                                                Durability durability) {
  std::expected<V, Failure> outcome = call_on_connection<std::expected<V, Failure>>(*pool, job, configured, durability);
  pool.reset();
  return {std::move(outcome), std::move(permit)};
}

template <typename V>
Outcome<V> self_contained_body(SelfJob<V> job, Permit permit) {
  Outcome<V> result = job();
  job = nullptr;
  permit.release();
  return result;
}

template <typename V>
Outcome<std::pair<V, Permit>> write_once_body(std::shared_ptr<Pool> pool, ConnJob<V> job, Permit permit,
                                              sqlite_storage::SynchronousMode configured, Durability durability) {
  Outcome<V> result = call_on_connection<Outcome<V>>(*pool, job, configured, durability);
  pool.reset();
  if (!result) {
    permit.release();
    return std::unexpected(std::move(result).error());
  }
  return std::pair<V, Permit>(std::move(*result), std::move(permit));
}

// ---- Runners ----

// Reads: on the read pool under the read gate, in a transaction (A); on a main pool of two or more under
// the write gate, in a transaction on a WAL file (B) or plain (C); on a main pool of one, plain and without
// a permit, the pool's single connection letting one job in at a time (D).
template <typename V>
Task<Outcome<V>> run_read(std::shared_ptr<const StoreShared> s, ConnJob<V> job) {
  const bool in_transaction = s->read_pool != nullptr || (s->wal_reads && s->pool->max_size() >= 2);
  if (in_transaction) {
    const bool on_read_pool = s->read_pool != nullptr;
    auto permit = co_await acquire(on_read_pool ? s->read_gate : s->write_gate);
    if (!permit) co_return std::unexpected(gate_closed());
    auto body = [pool = on_read_pool ? s->read_pool : s->pool, job = std::move(job),
                 permit = std::move(*permit)]() mutable {
      return read_in_transaction_body<V>(std::move(pool), std::move(job), std::move(permit));
    };
    auto done = co_await zadazi::runtime::run_blocking(*s->runtime, std::move(body));
    if (!done) co_return std::unexpected(join_error());
    if (!*done) co_return std::unexpected(std::move(*done).error());
    V value = std::move((*done)->first);
    (*done)->second.release();
    co_return std::move(value);
  }
  std::optional<Permit> permit;
  if (s->pool->max_size() >= 2) {
    permit = co_await acquire(s->write_gate);
    if (!permit) co_return std::unexpected(gate_closed());
  }
  auto body = [pool = s->pool, job = std::move(job), permit = std::move(permit)]() mutable {
    return read_body<V>(std::move(pool), std::move(job), std::move(permit));
  };
  auto done = co_await zadazi::runtime::run_blocking(*s->runtime, std::move(body));
  if (!done) co_return std::unexpected(join_error());
  co_return std::move(*done);
}

// Self-contained reads: the job takes its own connection; under a permit of the write gate.
template <typename V>
Task<Outcome<V>> run_exclusive(std::shared_ptr<const StoreShared> s, SelfJob<V> job) {
  auto permit = co_await acquire(s->write_gate);
  if (!permit) co_return std::unexpected(gate_closed());
  auto body = [job = std::move(job), permit = std::move(*permit)]() mutable {
    return self_contained_body<V>(std::move(job), std::move(permit));
  };
  auto done = co_await zadazi::runtime::run_blocking(*s->runtime, std::move(body));
  if (!done) co_return std::unexpected(join_error());
  co_return std::move(*done);
}

// Single-attempt writes: one try, then the commit barrier under the permit.
template <typename V>
Task<Outcome<V>> run_write(std::shared_ptr<const StoreShared> s, ConnJob<V> job,
                           Durability durability = Durability::AsConfigured) {
  auto permit = co_await acquire_write(s);
  if (!permit) co_return std::unexpected(gate_closed());
  auto body = [pool = s->pool, job = std::move(job), permit = std::move(*permit),
               configured = s->write_options.synchronous, durability]() mutable {
    return write_once_body<V>(std::move(pool), std::move(job), std::move(permit), configured, durability);
  };
  auto done = co_await zadazi::runtime::run_blocking(*s->runtime, std::move(body));
  if (!done) co_return std::unexpected(join_error());
  if (!*done) co_return std::unexpected(std::move(*done).error());
  V value = std::move((*done)->first);
  Permit held = std::move((*done)->second);
  auto barrier = co_await await_commit_barrier(s);
  held.release();
  if (!barrier) co_return std::unexpected(std::move(barrier).error());
  co_return std::move(value);
}

template <typename V>
using AttemptFactory = std::move_only_function<AttemptJob<V>()>;

// Labelled operations. `factory` makes a fresh AttemptJob<V> for every attempt, once its permit is held.
template <typename V>
Task<Outcome<V>> retry_on_busy(std::shared_ptr<const StoreShared> s, std::string_view op, AttemptFactory<V> factory,
                               bool is_write, Durability durability = Durability::AsConfigured) {
  std::uint32_t failed = 0;
  const auto attempts = static_cast<std::uint32_t>(s->busy_pauses.size() + 1);
  for (;;) {
    // Not a conditional expression around the two awaits: g++ 12 mishandles the temporaries of one.
    std::optional<Permit> permit;
    if (is_write) {
      permit = co_await acquire_write(s);
    } else {
      permit = co_await acquire(s->write_gate);
    }
    if (!permit) co_return std::unexpected(gate_closed());
    AttemptJob<V> job = factory();
    auto body = [pool = s->pool, job = std::move(job), permit = std::move(*permit),
                 configured = s->write_options.synchronous, durability]() mutable {
      return write_attempt_body<V>(std::move(pool), std::move(job), std::move(permit), configured, durability);
    };
    auto done = co_await zadazi::runtime::run_blocking(*s->runtime, std::move(body));
    if (!done) co_return std::unexpected(join_error());
    std::expected<V, Failure> outcome = std::move(done->first);
    Permit held = std::move(done->second);
    if (outcome) {
      if (is_write) {
        auto barrier = co_await await_commit_barrier(s);
        held.release();
        if (!barrier) co_return std::unexpected(std::move(barrier).error());
      }
      co_return std::move(*outcome);
    }
    held.release();
    Failure failure = std::move(outcome).error();
    if (auto* store_error = std::get_if<StoreError>(&failure)) co_return std::unexpected(std::move(*store_error));
    sql::Error& e = std::get<sql::Error>(failure);
    if (!is_busy(e)) co_return std::unexpected(database_error(std::move(e)));
    if (failed == s->busy_pauses.size()) {
      co_return std::unexpected(StoreError::retries_exhausted(std::string(op), failed + 1, cause_of(std::move(e))));
    }
    const auto delay_ms = static_cast<std::uint64_t>(s->busy_pauses[failed].count());
    if (failed != 0) log_busy_retry(op, failed + 1, attempts, delay_ms, e);
    co_await s->runtime->sleep(std::chrono::milliseconds(delay_ms));
    ++failed;
  }
}

// Not coroutines: each call site's factory is erased here, so the retry loop above is compiled once per value
// type rather than once per operation.
template <typename V, typename Factory>
Task<Outcome<V>> write_labeled(std::shared_ptr<const StoreShared> s, std::string_view op, Factory factory,
                               Durability durability = Durability::AsConfigured) {
  return retry_on_busy<V>(std::move(s), op, AttemptFactory<V>(std::move(factory)), true, durability);
}

template <typename V, typename Factory>
Task<Outcome<V>> read_labeled(std::shared_ptr<const StoreShared> s, std::string_view op, Factory factory) {
  return retry_on_busy<V>(std::move(s), op, AttemptFactory<V>(std::move(factory)), false);
}

}  // namespace orvalis::sqlite_storage_internal
