// Reading the database text: where the file is, whether a "file:" URI asks for a shared cache, what name
// SQLite is given, and the name of a snapshot.
//
// A plain path (any text that does not begin with "file:" or "sqlite://") is a file name as it stands:
// "?", "#" and "%" are characters of it. A "file:" URI or a "sqlite://" URL ends its path at the first "?"
// or "#", and its file is that path percent-decoded, as SQLite decodes it, so the file the store protects
// and measures is always the one SQLite opens.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "orvalis/store/store_error.h"

namespace orvalis::sqlite_storage_internal {

// True only for a "file:" URI whose first "cache" query parameter is "shared" (any letter case).
[[nodiscard]] bool uri_opts_into_shared_cache(std::string_view database);

struct DatabaseLocation {
  std::string db_path;    // a plain path as given; a URI or URL before its query, without "sqlite://"
  std::string open_name;  // what SQLite opens
  std::string file_path;  // the file on disk
};

// In-memory databases are refused with StoreError::InvalidConfig.
[[nodiscard]] std::expected<DatabaseLocation, store::StoreError> locate_database(std::string_view database);

// The db_path of locate_database.
[[nodiscard]] std::expected<std::string, store::StoreError> database_file_path(std::string_view database);

// A name that SQLite takes as this file path, never as a URI: a relative path that begins with "file:"
// gets "./" in front.
[[nodiscard]] std::string literal_file_name(std::string_view path);

// Letters, digits, "-", "_" and "." kept, anything else (each non-ASCII character once) made "_"; runs of
// dots and dots at either end removed. 1 to 100 characters, else StoreError::InvalidConfig.
[[nodiscard]] std::expected<std::string, store::StoreError> sanitize_snapshot_name(std::string_view name);

}  // namespace orvalis::sqlite_storage_internal
