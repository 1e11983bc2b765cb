// The ordered schema migrations of session.db, embedded at build time from the migrations folder, their
// runner with its ledger table, and the opening sequence that runs on the writer connection.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvalis/sqlite_storage/sql/connection.h"
#include "orvalis/store/store_error.h"

namespace orvalis::sqlite_storage_internal {

struct Migration {
  std::string_view name;  // <date>-<time>[-<n>]_<words>
  std::string_view up;
  std::string_view down;
};

// Every migration, in version order.
[[nodiscard]] std::span<const Migration> migrations();

// The part of the name before the first "_", without hyphens: "20250814035031" for 2025-08-14-035031_initial.
[[nodiscard]] std::string migration_version(std::string_view name);

// One row per applied migration: version (primary key) and when it ran.
inline constexpr std::string_view kLedgerTable = "__schema_migrations";

// A failed migration (or a failure to create or read the ledger), naming the migration.
class MigrationFailure final : public store::ErrorCause {
 public:
  MigrationFailure(std::string migration, sqlite_storage::sql::Error error)
      : migration_(std::move(migration)), error_(std::move(error)) {}
  [[nodiscard]] std::string message() const override;
  [[nodiscard]] std::string debug() const override;
  [[nodiscard]] const std::string& migration() const noexcept { return migration_; }
  [[nodiscard]] const sqlite_storage::sql::Error& error() const noexcept { return error_; }

 private:
  std::string migration_;
  sqlite_storage::sql::Error error_;
};

// Applies, each in its own transaction with its ledger row, every migration of `list` whose version the
// ledger lacks, in version order; versions the list does not know are ignored. Answers the versions applied.
[[nodiscard]] std::expected<std::vector<std::string>, MigrationFailure> run_migrations(
    sqlite_storage::sql::Connection& conn, std::span<const Migration> list = migrations());

// Runs a migration's down script in its transaction and removes its ledger row (for tools and tests; the
// store never migrates backwards).
[[nodiscard]] std::expected<void, MigrationFailure> revert_migration(sqlite_storage::sql::Connection& conn,
                                                                     const Migration& migration);

// On a new file and when asked, incremental auto-vacuum; then WAL; then the migrations. Answers the journal
// mode SQLite reports after the switch.
[[nodiscard]] std::expected<std::string, store::StoreError> run_opening_sequence(
    sqlite_storage::sql::Connection& conn, bool incremental_auto_vacuum);

}  // namespace orvalis::sqlite_storage_internal
