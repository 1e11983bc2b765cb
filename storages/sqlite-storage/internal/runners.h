// How a store operation runs: the runner picks a pool and a gate, takes one permit (first come, first
// served, no time-out), hands the job and the permit to the runtime's blocking pool, and turns the outcome
// into the operation's value or a StoreError. On the blocking thread the harness takes a connection, wraps
// the job in a transaction where the variant says so, gives the connection back, and only then releases
// the permit or hands it back with the result (so a write can await the commit barrier under it). A caller
// that gives up never cuts a job short: the permit goes when the job's result is dropped.
//
// Labelled operations run through retry_on_busy: an attempt that finds the database locked or busy is
// repeated after 10, 20, 40, 80 and 160 ms (without a permit while it sleeps); the sixth busy attempt
// ends in StoreError::RetriesExhausted.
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

// One permit of a gate, keeping the gate alive for as long as it is held.
struct Permit {
  std::shared_ptr<zadazi::runtime::AsyncSemaphore> gate;
  zadazi::runtime::SemaphorePermit permit;

  void release() noexcept {
    permit.release();
    gate.reset();
  }
};

inline constexpr std::string_view kStoreTarget = "orvalis_sqlite_storage::sqlite_store";
inline constexpr std::uint32_t kMaxRetries = 5;

[[nodiscard]] Task<std::optional<Permit>> acquire(std::shared_ptr<zadazi::runtime::AsyncSemaphore> gate);
[[nodiscard]] StoreError gate_closed();
// Awaits the store's barrier, if any; its failure is StoreError::Database around CommitBarrierError.
[[nodiscard]] Task<Outcome<Unit>> await_commit_barrier(std::shared_ptr<const StoreShared> s);
void log_busy_retry(std::string_view op, std::uint32_t attempt, std::uint64_t delay_ms, const sql::Error& e);

// ---- Harness bodies: run on a blocking thread. The pooled connection always goes back (at the end of
//      the inner scope) before the permit is released. ----

// Takes a connection, calls the job once and frees it; the connection goes back when this returns. Without
// a connection the job is dropped uncalled.
template <typename R, typename Job>
R call_on_connection(Pool& pool, Job& job) {
  auto conn = pool.get();
  if (!conn) return std::unexpected(typename R::error_type(connection_error(conn.error())));
  R value = job(**conn);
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
                                                                Permit permit) {
  std::expected<V, Failure> outcome = call_on_connection<std::expected<V, Failure>>(*pool, job);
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
Outcome<std::pair<V, Permit>> write_once_body(std::shared_ptr<Pool> pool, ConnJob<V> job, Permit permit) {
  Outcome<V> result = call_on_connection<Outcome<V>>(*pool, job);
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
Task<Outcome<V>> run_write(std::shared_ptr<const StoreShared> s, ConnJob<V> job) {
  auto permit = co_await acquire(s->write_gate);
  if (!permit) co_return std::unexpected(gate_closed());
  auto body = [pool = s->pool, job = std::move(job), permit = std::move(*permit)]() mutable {
    return write_once_body<V>(std::move(pool), std::move(job), std::move(permit));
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

// Labelled operations. `factory` makes a fresh AttemptJob<V> for every attempt, once its permit is held.
template <typename V, typename Factory>
Task<Outcome<V>> retry_on_busy(std::shared_ptr<const StoreShared> s, std::string_view op, Factory factory,
                               bool is_write) {
  std::uint32_t failed = 0;
  for (;;) {
    auto permit = co_await acquire(s->write_gate);
    if (!permit) co_return std::unexpected(gate_closed());
    AttemptJob<V> job = factory();
    auto body = [pool = s->pool, job = std::move(job), permit = std::move(*permit)]() mutable {
      return write_attempt_body<V>(std::move(pool), std::move(job), std::move(permit));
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
    if (failed == kMaxRetries) {
      co_return std::unexpected(StoreError::retries_exhausted(std::string(op), failed + 1, cause_of(std::move(e))));
    }
    const std::uint64_t delay_ms = std::uint64_t{10} << std::min<std::uint32_t>(failed, 4);
    if (failed != 0) log_busy_retry(op, failed + 1, delay_ms, e);
    co_await s->runtime->sleep(std::chrono::milliseconds(delay_ms));
    ++failed;
  }
}

template <typename V, typename Factory>
Task<Outcome<V>> write_labeled(std::shared_ptr<const StoreShared> s, std::string_view op, Factory factory) {
  co_return co_await retry_on_busy<V>(std::move(s), op, std::move(factory), true);
}

template <typename V, typename Factory>
Task<Outcome<V>> read_labeled(std::shared_ptr<const StoreShared> s, std::string_view op, Factory factory) {
  co_return co_await retry_on_busy<V>(std::move(s), op, std::move(factory), false);
}

}  // namespace orvalis::sqlite_storage_internal
