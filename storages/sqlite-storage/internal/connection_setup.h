// Setting up a new pooled connection: the initialiser, then the fixed PRAGMA sequence.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "orvalis/sqlite_storage/config.h"
#include "orvalis/sqlite_storage/sql/connection.h"

namespace orvalis::sqlite_storage_internal {

// The PRAGMA statements of the options, in the order they run.
[[nodiscard]] std::vector<std::string> setup_statements(const sqlite_storage::ConnectionOptions& options);

// Runs the initialiser (when set) and then every statement, each on its own; the first failure ends it.
[[nodiscard]] std::expected<void, std::string> apply_connection_options(
    const sqlite_storage::ConnectionOptions& options, sqlite_storage::sql::Connection& conn);

}  // namespace orvalis::sqlite_storage_internal
