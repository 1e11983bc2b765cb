// Reading the database text: where the file is, whether a "file:" URI asks for a shared cache, what name
// SQLite is given, and the name of a snapshot.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "orvalis/store/store_error.h"

namespace orvalis::sqlite_storage_internal {

// True only for a "file:" URI whose first "cache" query parameter is "shared" (any letter case).
[[nodiscard]] bool uri_opts_into_shared_cache(std::string_view database);

// The text before any "?" or "#", without leading "sqlite://" prefixes; in-memory databases are refused.
[[nodiscard]] std::expected<std::string, store::StoreError> database_file_path(std::string_view database);

// The file system path of a database path: without "file://" or "file:", without a "localhost" authority,
// percent-decoded when that gives UTF-8.
[[nodiscard]] std::string filesystem_path(std::string_view db_path);

// The name SQLite opens: a leading "sqlite://" becomes "file:", anything else is passed as it is.
[[nodiscard]] std::string sqlite_open_name(std::string_view database);

// Letters, digits, "-", "_" and "." kept, anything else (each non-ASCII character once) made "_"; runs of
// dots and dots at either end removed. 1 to 100 characters, else StoreError::InvalidConfig.
[[nodiscard]] std::expected<std::string, store::StoreError> sanitize_snapshot_name(std::string_view name);

}  // namespace orvalis::sqlite_storage_internal
