// Turning failures of the SQL layer, the pool and the runtime into store errors.
#pragma once

#include <memory>
#include <string>

#include "internal/pool.h"
#include "orvalis/sqlite_storage/sql/error.h"
#include "orvalis/store/store_error.h"

namespace orvalis::sqlite_storage_internal {

// A database failure as the source of a StoreError.
class SqlCause final : public store::ErrorCause {
 public:
  explicit SqlCause(sql::Error error) : error_(std::move(error)) {}
  [[nodiscard]] std::string message() const override { return error_.message(); }
  [[nodiscard]] std::string debug() const override { return error_.debug(); }
  [[nodiscard]] const sql::Error& error() const noexcept { return error_; }

 private:
  sql::Error error_;
};

[[nodiscard]] inline store::SharedCause cause_of(sql::Error e) { return std::make_shared<SqlCause>(std::move(e)); }
[[nodiscard]] inline store::StoreError database_error(sql::Error e) {
  return store::StoreError::database(cause_of(std::move(e)));
}
[[nodiscard]] inline store::StoreError connection_error(const PoolError& e) {
  return store::StoreError::connection(store::text_cause(e.message));
}
// A blocking job that ended without handing back its result (it threw, or the runtime dropped it).
[[nodiscard]] store::StoreError join_error();

// A database failure of the engine's unclassified kind whose message says "locked" or "busy".
[[nodiscard]] bool is_busy(const sql::Error& e) noexcept;

}  // namespace orvalis::sqlite_storage_internal
