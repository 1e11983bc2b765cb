// The archive's layout as an ordered list of steps: nine creation batches, the added columns, and the index
// that needs one of them. Every step tests before it creates, so running the list on any older file brings
// it to the current layout and running it again changes nothing.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "orvalis/sqlite_storage/sql/connection.h"
#include "zadazi/base/dyn_error.h"

namespace velmora::archive_internal {

namespace sql = orvalis::sqlite_storage::sql;

struct AddedColumn {
  std::string_view table;
  std::string_view column;
  std::string_view declaration;
};

struct SchemaStep {
  std::string_view batch;  // a script, or empty for an added column
  AddedColumn column{};
};

[[nodiscard]] std::span<const SchemaStep> schema_steps() noexcept;
[[nodiscard]] std::span<const AddedColumn> added_columns() noexcept;

// Whether `table` has a column named exactly `column` (case-sensitive).
[[nodiscard]] std::expected<bool, sql::Error> has_column(sql::Connection& conn, std::string_view table,
                                                         std::string_view column);
// Runs the steps [first, last) of the list.
[[nodiscard]] std::expected<void, sql::Error> apply_schema_steps(sql::Connection& conn, std::size_t first,
                                                                 std::size_t last);

}  // namespace velmora::archive_internal
