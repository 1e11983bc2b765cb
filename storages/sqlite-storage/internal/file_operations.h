// The jobs of the whole-file operations: maintenance on a writer connection, and the statistics pragmas.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "orvalis/sqlite_storage/sql/connection.h"

namespace orvalis::sqlite_storage_internal {

// "PRAGMA analysis_limit = 400;", "PRAGMA optimize;", a TRUNCATE checkpoint that may find the database busy,
// and, when asked and the file is in incremental auto-vacuum, an incremental vacuum of `pages` pages.
[[nodiscard]] std::expected<void, sqlite_storage::sql::Error> maintenance_blocking(
    sqlite_storage::sql::Connection& conn, bool incremental_auto_vacuum, std::uint32_t pages);

struct CacheFigures {
  std::uint64_t cache_bytes = 0;
  std::uint64_t page_count = 0;
};
// The page-cache bound over `connections` connections: each caches the smaller of its cache size (KiB when
// negative, pages otherwise) and the whole file; negative sizes count as 0 and products saturate.
[[nodiscard]] CacheFigures cache_figures(std::int64_t page_size, std::int64_t page_count, std::int64_t cache_size,
                                         std::uint64_t connections) noexcept;

// The integer a pragma answers, read as "SELECT <name> AS value FROM pragma_<name>()"; none on any failure
// or when the name holds anything but ASCII letters, digits and "_".
[[nodiscard]] std::optional<std::int64_t> read_integer_pragma(sqlite_storage::sql::Connection& conn,
                                                              std::string_view name);

}  // namespace orvalis::sqlite_storage_internal
