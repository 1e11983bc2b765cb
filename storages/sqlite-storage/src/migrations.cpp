#include "internal/migrations.h"

#include <fmt/core.h>

#include <algorithm>
#include <set>

#include "internal/errors.h"

namespace orvalis::sqlite_storage_internal {

using sqlite_storage::sql::Connection;

std::string migration_version(std::string_view name) {
  std::string out;
  for (char c : name.substr(0, name.find('_'))) {
    if (c != '-') out += c;
  }
  return out;
}

std::string MigrationFailure::message() const {
  return fmt::format("failed to run migration {}: {}", migration_, error_.message());
}

std::string MigrationFailure::debug() const {
  return fmt::format("MigrationFailure {{ migration: \"{}\", error: {} }}", migration_, error_.debug());
}

namespace {

std::expected<void, MigrationFailure> create_ledger(Connection& conn) {
  const std::string sql = fmt::format(
      "CREATE TABLE IF NOT EXISTS {} (version VARCHAR(50) PRIMARY KEY NOT NULL, "
      "run_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP)",
      kLedgerTable);
  if (auto r = conn.execute_batch(sql); !r) return std::unexpected(MigrationFailure("(ledger)", r.error()));
  return {};
}

std::expected<std::set<std::string>, MigrationFailure> applied_versions(Connection& conn) {
  auto stmt = conn.prepare(fmt::format("SELECT version FROM {} ORDER BY version DESC", kLedgerTable));
  if (!stmt) return std::unexpected(MigrationFailure("(ledger)", stmt.error()));
  auto rows = stmt->collect([](const sqlite_storage::sql::Row& row) { return row.text(0); });
  if (!rows) return std::unexpected(MigrationFailure("(ledger)", rows.error()));
  return std::set<std::string>(rows->begin(), rows->end());
}

// Runs `work` inside one transaction: everything it did stays, or nothing does.
template <typename F>
std::expected<void, sqlite_storage::sql::Error> in_transaction(Connection& conn, F&& work) {
  if (auto b = conn.begin(); !b) return b;
  auto r = work();
  if (!r) {
    (void)conn.rollback();
    return r;
  }
  return conn.commit();
}

}  // namespace

std::expected<std::vector<std::string>, MigrationFailure> run_migrations(Connection& conn,
                                                                         std::span<const Migration> list) {
  if (auto r = create_ledger(conn); !r) return std::unexpected(std::move(r).error());
  auto applied = applied_versions(conn);
  if (!applied) return std::unexpected(std::move(applied).error());

  std::vector<const Migration*> pending;
  for (const auto& m : list) {
    if (!applied->contains(migration_version(m.name))) pending.push_back(&m);
  }
  std::stable_sort(pending.begin(), pending.end(), [](const Migration* a, const Migration* b) {
    return migration_version(a->name) < migration_version(b->name);
  });

  std::vector<std::string> done;
  const std::string record = fmt::format("INSERT INTO {} (version) VALUES (?)", kLedgerTable);
  for (const Migration* m : pending) {
    const std::string version = migration_version(m->name);
    auto r = in_transaction(conn, [&]() -> std::expected<void, sqlite_storage::sql::Error> {
      if (auto script = conn.execute_batch(std::string(m->up)); !script) return script;
      auto insert = conn.prepare(record);
      if (!insert) return std::unexpected(insert.error());
      auto ran = insert->bind_text(version).execute();
      if (!ran) return std::unexpected(ran.error());
      return {};
    });
    if (!r) return std::unexpected(MigrationFailure(std::string(m->name), std::move(r).error()));
    done.push_back(version);
  }
  return done;
}

std::expected<void, MigrationFailure> revert_migration(Connection& conn, const Migration& migration) {
  const std::string version = migration_version(migration.name);
  auto r = in_transaction(conn, [&]() -> std::expected<void, sqlite_storage::sql::Error> {
    if (auto script = conn.execute_batch(std::string(migration.down)); !script) return script;
    auto erase = conn.prepare(fmt::format("DELETE FROM {} WHERE version = ?", kLedgerTable));
    if (!erase) return std::unexpected(erase.error());
    auto ran = erase->bind_text(version).execute();
    if (!ran) return std::unexpected(ran.error());
    return {};
  });
  if (!r) return std::unexpected(MigrationFailure(std::string(migration.name), std::move(r).error()));
  return {};
}

std::expected<std::string, store::StoreError> run_opening_sequence(Connection& conn, bool incremental_auto_vacuum) {
  using sqlite_storage::sql::Row;
  if (incremental_auto_vacuum) {
    auto stmt = conn.prepare("PRAGMA page_count;");
    if (!stmt) return std::unexpected(database_error(stmt.error()));
    auto pages = stmt->first([](const Row& row) { return row.i64(std::string_view("page_count")); });
    if (!pages) return std::unexpected(database_error(pages.error()));
    if (!*pages) return std::unexpected(database_error(sqlite_storage::sql::Error::not_found()));
    stmt->reset();
    // Only a file without pages can still take the mode; an existing file keeps its own.
    if (**pages == 0) {
      if (auto r = conn.execute_batch("PRAGMA auto_vacuum = INCREMENTAL;"); !r) {
        return std::unexpected(database_error(r.error()));
      }
    }
  }
  auto stmt = conn.prepare("PRAGMA journal_mode = WAL;");
  if (!stmt) return std::unexpected(database_error(stmt.error()));
  auto mode = stmt->first([](const Row& row) { return row.text(std::string_view("journal_mode")); });
  if (!mode) return std::unexpected(database_error(mode.error()));
  if (!*mode) return std::unexpected(database_error(sqlite_storage::sql::Error::not_found()));
  stmt->reset();
  if (auto applied = run_migrations(conn); !applied) {
    return std::unexpected(store::StoreError::migration(std::make_shared<MigrationFailure>(std::move(applied).error())));
  }
  return std::move(**mode);
}

}  // namespace orvalis::sqlite_storage_internal
