#include "orvalis/sqlite_storage/sql/query.h"

namespace orvalis::sqlite_storage::sql {

std::string placeholders(std::size_t n) {
  std::string out;
  if (n == 0) return out;
  out.reserve(n * 3);
  out += '?';
  for (std::size_t i = 1; i < n; ++i) out += ", ?";
  return out;
}

std::string in_list(std::string_view column, std::size_t n) {
  if (n == 0) return "1=0";
  std::string out;
  out.reserve(column.size() + 6 + n * 3);
  out += column;
  out += " IN (";
  out += placeholders(n);
  out += ')';
  return out;
}

std::string values_rows(std::size_t rows, std::size_t columns) {
  std::string row;
  row.reserve(columns * 3 + 2);
  row += '(';
  row += placeholders(columns);
  row += ')';
  std::string out;
  out.reserve(rows * (row.size() + 2));
  for (std::size_t i = 0; i < rows; ++i) {
    if (i != 0) out += ", ";
    out += row;
  }
  return out;
}

}  // namespace orvalis::sqlite_storage::sql
