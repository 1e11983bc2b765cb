#include "internal/runners.h"

#include <zadazi/runtime/error.h>

namespace orvalis::sqlite_storage_internal {

StoreError join_error() {
  return StoreError::database(
      store::text_cause(std::string(zadazi::runtime::message(zadazi::runtime::RuntimeError::BlockingFailed))));
}

bool is_busy(const sql::Error& e) noexcept {
  if (e.kind() != sql::ErrorKind::Engine || e.is_constraint_violation()) return false;
  const std::string& m = e.message();
  return m.find("locked") != std::string::npos || m.find("busy") != std::string::npos;
}

StoreError gate_closed() { return StoreError::database(store::text_cause("the store's semaphore is closed")); }

Task<std::optional<Permit>> acquire(std::shared_ptr<zadazi::runtime::AsyncSemaphore> gate) {
  auto permit = co_await gate->acquire(1);
  if (!permit) co_return std::nullopt;
  Permit held{std::move(gate), std::move(*permit), nullptr, {}};
  co_return std::move(held);
}

Task<Outcome<Unit>> await_commit_barrier(std::shared_ptr<const StoreShared> s) {
  if (!s->commit_barrier) co_return Unit{};
  auto waited = co_await s->commit_barrier->wait();
  if (!waited) {
    co_return std::unexpected(
        StoreError::database(std::make_shared<sqlite_storage::CommitBarrierError>(std::move(waited).error())));
  }
  co_return Unit{};
}

Task<std::optional<Permit>> acquire_write(std::shared_ptr<const StoreShared> s) {
  std::shared_ptr<zadazi::runtime::AsyncSemaphore> writer_gate = s->writer_gate;
  zadazi::runtime::SemaphorePermit writer;
  if (writer_gate) {
    auto held = co_await writer_gate->acquire(1);
    if (!held) co_return std::nullopt;
    writer = std::move(*held);
  }
  auto permit = co_await acquire(s->write_gate);
  if (!permit) co_return std::nullopt;
  permit->writer_gate = std::move(writer_gate);
  permit->writer = std::move(writer);
  co_return std::move(permit);
}

void log_busy_retry(std::string_view op, std::uint32_t attempt, std::uint32_t attempts, std::uint64_t delay_ms,
                    const sql::Error& e) {
  platform::log::warn(kStoreTarget, "{} busy/locked, retry {}/{} in {}ms: {}", op, attempt, attempts, delay_ms,
                      e.message());
}

}  // namespace orvalis::sqlite_storage_internal
