// The blocking connection pool of the store. A checkout waits at most the connection time-out for a free
// connection (opening a new one when the pool is below its size); a connection that comes back broken,
// inside a transaction, or from a thread that is unwinding, is closed instead of kept. Upkeep on the
// scheduler closes connections past their idle time-out or lifetime and reopens up to the kept minimum.
// Opening a connection includes its set-up; a failed one is logged and retried after 400 ms, doubling, at
// most half the connection time-out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "orvalis/sqlite_storage/pool_scheduler.h"
#include "orvalis/sqlite_storage/sql/connection.h"

namespace orvalis::sqlite_storage_internal {

using Clock = std::chrono::steady_clock;
namespace sql = sqlite_storage::sql;

struct PoolOptions {
  std::uint32_t max_size = 1;
  // Connections kept open: the pool opens these when built and keeps them opened.
  std::uint32_t min_idle = 1;
  Clock::duration connection_timeout = std::chrono::seconds(30);
  Clock::duration idle_timeout = std::chrono::seconds(600);
  Clock::duration max_lifetime = std::chrono::seconds(1800);
  Clock::duration upkeep_interval = std::chrono::seconds(30);
};

// Opens and sets up one connection, or says why it could not.
using ConnectionFactory = std::function<std::expected<sql::Connection, std::string>()>;

// "timed out waiting for connection", with ": " and the last connection failure when there was one.
struct PoolError {
  std::string message;
};

class PoolCore;

// A connection checked out of a pool; it goes back (or is closed) when this goes.
class PooledConnection {
 public:
  PooledConnection(std::shared_ptr<PoolCore> core, sql::Connection conn, Clock::time_point born);
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection& operator=(PooledConnection&&) = delete;
  ~PooledConnection();

  sql::Connection& operator*() noexcept { return *conn_; }
  sql::Connection* operator->() noexcept { return &*conn_; }

 private:
  std::shared_ptr<PoolCore> core_;
  std::optional<sql::Connection> conn_;
  Clock::time_point born_;
  int unwinding_at_checkout_;
};

class PoolCore : public std::enable_shared_from_this<PoolCore> {
 public:
  PoolCore(PoolOptions options, ConnectionFactory factory, std::weak_ptr<SchedulerCore> scheduler);

  std::expected<PooledConnection, PoolError> get(Clock::duration timeout);
  std::optional<PooledConnection> try_get();
  void put_back(sql::Connection conn, Clock::time_point born, bool unwinding);
  // Opens connections until `min_idle` are open or `deadline` passes; the last failure otherwise.
  std::expected<void, PoolError> fill(Clock::time_point deadline);
  // One upkeep pass as of `now`: reaps, then reopens up to the kept minimum.
  void upkeep(Clock::time_point now);
  void arm_upkeep();

  [[nodiscard]] const PoolOptions& options() const noexcept { return options_; }
  [[nodiscard]] std::uint32_t open_connections() const;
  [[nodiscard]] std::uint32_t idle_connections() const;

 private:
  struct Idle {
    sql::Connection conn;
    Clock::time_point idle_since;
    Clock::time_point born;
  };
  // Reserves a slot, opens one connection outside the lock, and takes the lock back; a failure frees the
  // slot and becomes the last error.
  std::optional<sql::Connection> open_reserved(std::unique_lock<std::mutex>& lock);
  PoolError timeout_error() const;

  const PoolOptions options_;
  const ConnectionFactory factory_;
  const std::weak_ptr<SchedulerCore> scheduler_;
  mutable std::mutex mu_;
  std::condition_variable returned_;
  std::deque<Idle> idle_;
  std::uint32_t open_ = 0;  // idle, checked out, or being opened
  std::optional<std::string> last_error_;
};

class Pool {
 public:
  // Builds a pool and opens its kept minimum within the connection time-out.
  [[nodiscard]] static std::expected<std::shared_ptr<Pool>, PoolError> build(
      PoolOptions options, ConnectionFactory factory, std::shared_ptr<sqlite_storage::PoolScheduler> scheduler);

  // Waits at most the connection time-out.
  std::expected<PooledConnection, PoolError> get() { return core_->get(core_->options().connection_timeout); }
  // An idle connection now, or none.
  std::optional<PooledConnection> try_get() { return core_->try_get(); }

  [[nodiscard]] std::uint32_t max_size() const noexcept { return core_->options().max_size; }
  [[nodiscard]] std::uint32_t open_connections() const { return core_->open_connections(); }
  [[nodiscard]] std::uint32_t idle_connections() const { return core_->idle_connections(); }
  // For tests: one upkeep pass as if the clock read `now`.
  void upkeep_at(Clock::time_point now) { core_->upkeep(now); }

 private:
  Pool(std::shared_ptr<PoolCore> core, std::shared_ptr<sqlite_storage::PoolScheduler> scheduler)
      : core_(std::move(core)), scheduler_(std::move(scheduler)) {}
  std::shared_ptr<PoolCore> core_;
  std::shared_ptr<sqlite_storage::PoolScheduler> scheduler_;
};

}  // namespace orvalis::sqlite_storage_internal
