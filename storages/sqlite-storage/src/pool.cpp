#include "internal/pool.h"

#include <platform/log/log.h>

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include "internal/scheduler_core.h"

namespace orvalis::sqlite_storage_internal {
namespace {

constexpr std::string_view kLogTarget = "orvalis_sqlite_storage::pool";
constexpr auto kFirstRetry = std::chrono::milliseconds(400);

}  // namespace

PooledConnection::PooledConnection(std::shared_ptr<PoolCore> core, sql::Connection conn, Clock::time_point born)
    : core_(std::move(core)), conn_(std::move(conn)), born_(born), unwinding_at_checkout_(std::uncaught_exceptions()) {}

PooledConnection::~PooledConnection() {
  if (core_ && conn_) core_->put_back(std::move(*conn_), born_, std::uncaught_exceptions() > unwinding_at_checkout_);
}

PoolCore::PoolCore(PoolOptions options, ConnectionFactory factory, std::weak_ptr<SchedulerCore> scheduler)
    : options_(options), factory_(std::move(factory)), scheduler_(std::move(scheduler)) {}

std::optional<sql::Connection> PoolCore::open_reserved(std::unique_lock<std::mutex>& lock) {
  ++open_;
  lock.unlock();
  auto conn = factory_();
  if (!conn) platform::log::error(kLogTarget, "failed to open a pooled connection: {}", conn.error());
  lock.lock();
  if (!conn) {
    --open_;
    last_error_ = std::move(conn).error();
    return std::nullopt;
  }
  last_error_.reset();
  return std::move(*conn);
}

PoolError PoolCore::timeout_error() const {
  if (last_error_) return PoolError{"timed out waiting for connection: " + *last_error_};
  return PoolError{"timed out waiting for connection"};
}

std::expected<PooledConnection, PoolError> PoolCore::get(Clock::duration timeout) {
  const auto deadline = Clock::now() + timeout;
  const auto retry_cap = options_.connection_timeout / 2;
  Clock::duration retry = kFirstRetry;
  std::unique_lock lock(mu_);
  for (;;) {
    if (!idle_.empty()) {
      Idle entry = std::move(idle_.back());
      idle_.pop_back();
      return PooledConnection(shared_from_this(), std::move(entry.conn), entry.born);
    }
    if (open_ < options_.max_size) {
      if (auto conn = open_reserved(lock)) return PooledConnection(shared_from_this(), std::move(*conn), Clock::now());
      if (Clock::now() >= deadline) return std::unexpected(timeout_error());
      // A connection given back meanwhile ends the pause early.
      returned_.wait_until(lock, std::min(deadline, Clock::now() + retry));
      retry = std::min<Clock::duration>(retry * 2, retry_cap);
      continue;
    }
    if (returned_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty()) {
      return std::unexpected(timeout_error());
    }
  }
}

std::optional<PooledConnection> PoolCore::try_get() {
  std::lock_guard lock(mu_);
  if (idle_.empty()) return std::nullopt;
  Idle entry = std::move(idle_.back());
  idle_.pop_back();
  return PooledConnection(shared_from_this(), std::move(entry.conn), entry.born);
}

void PoolCore::put_back(sql::Connection conn, Clock::time_point born, bool unwinding) {
  const bool close = unwinding || conn.broken() || conn.in_transaction();
  if (close) {
    // Closing rolls back whatever the connection still held open.
    { sql::Connection closing = std::move(conn); }
    bool reopen = false;
    {
      std::lock_guard lock(mu_);
      --open_;
      reopen = open_ < options_.min_idle;
    }
    returned_.notify_one();
    if (reopen) {
      if (auto scheduler = scheduler_.lock()) {
        scheduler->schedule_at(Clock::now(), [weak = weak_from_this()] {
          if (auto core = weak.lock()) core->upkeep(Clock::now());
        });
      }
    }
    return;
  }
  {
    std::lock_guard lock(mu_);
    idle_.push_back(Idle{std::move(conn), Clock::now(), born});
  }
  returned_.notify_one();
}

std::expected<void, PoolError> PoolCore::fill(Clock::time_point deadline) {
  const auto retry_cap = options_.connection_timeout / 2;
  Clock::duration retry = kFirstRetry;
  std::unique_lock lock(mu_);
  while (open_ < options_.min_idle) {
    if (auto conn = open_reserved(lock)) {
      idle_.push_back(Idle{std::move(*conn), Clock::now(), Clock::now()});
      returned_.notify_one();
      continue;
    }
    if (Clock::now() >= deadline) return std::unexpected(timeout_error());
    returned_.wait_until(lock, std::min(deadline, Clock::now() + retry));
    retry = std::min<Clock::duration>(retry * 2, retry_cap);
  }
  return {};
}

void PoolCore::upkeep(Clock::time_point now) {
  std::vector<sql::Connection> reaped;
  {
    std::lock_guard lock(mu_);
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (now - it->idle_since >= options_.idle_timeout || now - it->born >= options_.max_lifetime) {
        reaped.push_back(std::move(it->conn));
        it = idle_.erase(it);
        --open_;
      } else {
        ++it;
      }
    }
  }
  reaped.clear();
  std::unique_lock lock(mu_);
  while (open_ < options_.min_idle) {
    auto conn = open_reserved(lock);
    if (!conn) break;  // the next pass tries again
    idle_.push_back(Idle{std::move(*conn), Clock::now(), Clock::now()});
    returned_.notify_one();
  }
}

void PoolCore::arm_upkeep() {
  auto scheduler = scheduler_.lock();
  if (!scheduler) return;
  scheduler->schedule_at(Clock::now() + options_.upkeep_interval, [weak = weak_from_this()] {
    auto core = weak.lock();
    if (!core) return;
    core->upkeep(Clock::now());
    core->arm_upkeep();
  });
}

std::uint32_t PoolCore::open_connections() const {
  std::lock_guard lock(mu_);
  return open_;
}

std::uint32_t PoolCore::idle_connections() const {
  std::lock_guard lock(mu_);
  return static_cast<std::uint32_t>(idle_.size());
}

std::expected<std::shared_ptr<Pool>, PoolError> Pool::build(PoolOptions options, ConnectionFactory factory,
                                                            std::shared_ptr<sqlite_storage::PoolScheduler> scheduler) {
  options.max_size = std::max<std::uint32_t>(options.max_size, 1);
  options.min_idle = std::min(options.min_idle, options.max_size);
  if (!scheduler) scheduler = sqlite_storage::PoolScheduler::process_wide();
  std::weak_ptr<SchedulerCore> core_of_scheduler;
  if (scheduler) core_of_scheduler = scheduler->core();
  auto core = std::make_shared<PoolCore>(options, std::move(factory), core_of_scheduler);
  if (auto filled = core->fill(Clock::now() + options.connection_timeout); !filled) {
    return std::unexpected(std::move(filled).error());
  }
  core->arm_upkeep();
  return std::shared_ptr<Pool>(new Pool(std::move(core), std::move(scheduler)));
}

}  // namespace orvalis::sqlite_storage_internal
