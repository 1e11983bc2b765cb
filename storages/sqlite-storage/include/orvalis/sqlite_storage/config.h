// How a protocol store is opened: the store configuration, the per-connection options derived from it,
// and the optional post-commit durability barrier with the error that reports its failure.
#pragma once

#include <zadazi/crypto/secret.h>
#include <zadazi/runtime/runtime.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvalis/sqlite_storage/pool_scheduler.h"
#include "orvalis/store/store_error.h"

namespace orvalis::sqlite_storage {

namespace sql {
class Connection;
}

// How hard SQLite works to make each commit durable.
enum class SynchronousMode : std::uint8_t { Off = 0, Normal = 1, Full = 2 };
// "OFF", "NORMAL", "FULL": the word of the PRAGMA.
[[nodiscard]] std::string_view pragma_word(SynchronousMode mode) noexcept;
// "Off", "Normal", "Full": the diagnostic form.
[[nodiscard]] std::string_view debug_name(SynchronousMode mode) noexcept;

// Run first on every new connection, on whichever thread opens it; a failure fails the connection.
using ConnectionInit = std::function<std::expected<void, std::string>(sql::Connection&)>;

// A post-commit durability barrier: awaited after every successful write, before the write reports.
class CommitBarrier {
 public:
  virtual ~CommitBarrier() = default;
  virtual zadazi::runtime::Task<std::expected<void, store::StoreError>> wait() = 0;
};

// The failure of a commit barrier, carried as the source of a StoreError::Database; its own source is the
// barrier's error.
class CommitBarrierError final : public store::ErrorCause {
 public:
  explicit CommitBarrierError(store::StoreError inner) : inner_(std::move(inner)) {}
  [[nodiscard]] std::string message() const override { return "post-commit durability barrier failed"; }
  [[nodiscard]] std::string debug() const override { return "CommitBarrierError(" + inner_.debug() + ")"; }
  [[nodiscard]] const store::ErrorCause* source() const noexcept override { return &inner_; }
  [[nodiscard]] const store::StoreError& inner() const noexcept { return inner_; }

 private:
  store::StoreError inner_;
};

// How long an operation, or opening, goes on when SQLite answers that another connection holds the
// database locked (on top of SQLite's own busy time-out): pauses of `first_pause`, doubling up to
// `max_pause`, for as long as they add up to no more than `budget`. With the defaults that is 34 pauses
// (4.95 s); a budget of 310 ms gives the five pauses 10, 20, 40, 80 and 160 ms.
struct BusyRetry {
  std::chrono::milliseconds budget{5000};
  std::chrono::milliseconds first_pause{10};
  std::chrono::milliseconds max_pause{160};
};

// A duration as whole seconds and nanoseconds.
struct StoreDuration {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;
};

// The settings every pooled connection is set up with.
struct ConnectionOptions {
  std::uint32_t cache_size_kib = 512;
  std::optional<std::uint64_t> mmap_size;
  std::uint64_t busy_timeout_ms = 30000;
  SynchronousMode synchronous = SynchronousMode::Normal;
  std::shared_ptr<const ConnectionInit> connection_init;
  bool read_only = false;
};

// ConnectionOptions { cache_size_kib: 512, mmap_size: None, busy_timeout_ms: 30000, synchronous: Normal,
// connection_init: false }
[[nodiscard]] std::string debug_string(const ConnectionOptions& options);

struct SqliteStoreConfig {
  // The raw 256-bit page key of session.db; required.
  std::optional<zadazi::crypto::Secret<32>> key;
  // Connections of the main pool, 0 taken as 1. Writes go one at a time whatever the size; the others
  // serve reads when there is no read pool.
  std::uint32_t pool_size = 1;
  std::uint32_t read_pool_size = 1;  // 0: no read pool
  StoreDuration busy_timeout{30, 0};
  std::optional<std::uint64_t> mmap_size;
  std::uint32_t cache_size_kib = 512;
  SynchronousMode synchronous = SynchronousMode::Normal;
  std::shared_ptr<const ConnectionInit> connection_init;
  std::shared_ptr<CommitBarrier> commit_barrier;
  std::shared_ptr<PoolScheduler> pool_scheduler;  // the process-wide one when null
  bool incremental_auto_vacuum = false;
  std::uint32_t incremental_vacuum_pages = 400;
  // How long a checkout waits for a pooled connection.
  std::chrono::milliseconds connection_timeout{30000};
  // The time provider: Unix time in milliseconds. The system clock when empty. Every time the store writes
  // (row times, snapshot names) comes from it.
  std::function<std::int64_t()> unix_time_ms;
  BusyRetry busy_retry;
};

// The pauses of a busy retry, in order; empty when not even the first fits the budget.
[[nodiscard]] std::vector<std::chrono::milliseconds> busy_pauses(const BusyRetry& retry);

// busy_timeout in whole milliseconds: 0 for a zero duration, else at least 1 and at most 2147483647.
[[nodiscard]] std::uint64_t busy_timeout_ms(StoreDuration d) noexcept;

}  // namespace orvalis::sqlite_storage
