#include "internal/paths.h"

#include <fmt/core.h>

#include <optional>
#include <vector>

namespace orvalis::sqlite_storage_internal {
namespace {

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

store::StoreError in_memory() {
  return store::StoreError::invalid_config("Snapshot not supported for in-memory databases");
}

}  // namespace

bool uri_opts_into_shared_cache(std::string_view database) {
  if (!starts_with(database, "file:")) return false;
  const auto q = database.find('?');
  if (q == std::string_view::npos) return false;
  std::string_view query = database.substr(q + 1);
  if (const auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
  while (true) {
    const auto amp = query.find('&');
    const std::string_view param = query.substr(0, amp);
    if (const auto eq = param.find('='); eq != std::string_view::npos && param.substr(0, eq) == "cache") {
      return iequals(param.substr(eq + 1), "shared");
    }
    if (amp == std::string_view::npos) return false;
    query = query.substr(amp + 1);
  }
}

namespace {

// SQLite's reading of a URI path: every "%" followed by two hex digits is the byte they spell, and "%00"
// ends the path.
std::string percent_decoded(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      const char byte = static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      if (byte == '\0') break;
      decoded += byte;
      i += 2;
    } else {
      decoded += text[i];
    }
  }
  return decoded;
}

// The file of a URI's path part: without "file:", without an empty or "localhost" authority, decoded.
std::string uri_file(std::string_view uri_path) {
  std::string_view rest = uri_path.substr(5);
  if (starts_with(rest, "//")) {
    rest.remove_prefix(2);
    if (starts_with(rest, "localhost/")) rest.remove_prefix(9);
  }
  return percent_decoded(rest);
}

}  // namespace

std::expected<DatabaseLocation, store::StoreError> locate_database(std::string_view database) {
  // ":memory:" with a query looks like an in-memory database to a reader even where SQLite would make a
  // file of that name: refused as well.
  if (database.substr(0, database.find_first_of("?#")) == ":memory:") return std::unexpected(in_memory());
  const bool url = starts_with(database, "sqlite://");
  if (!url && !starts_with(database, "file:")) {
    return DatabaseLocation{std::string(database), std::string(database), std::string(database)};
  }
  std::string_view rest = database;
  while (starts_with(rest, "sqlite://")) rest.remove_prefix(9);
  const std::string_view path = rest.substr(0, rest.find_first_of("?#"));
  if (path == ":memory:") return std::unexpected(in_memory());
  DatabaseLocation out;
  out.db_path = std::string(path);
  out.open_name = url ? "file:" + std::string(rest) : std::string(database);
  out.file_path = uri_file(url ? "file:" + std::string(path) : std::string(path));
  return out;
}

std::expected<std::string, store::StoreError> database_file_path(std::string_view database) {
  auto location = locate_database(database);
  if (!location) return std::unexpected(std::move(location).error());
  return std::move(location->db_path);
}

std::string literal_file_name(std::string_view path) {
  if (starts_with(path, "file:")) return "./" + std::string(path);
  return std::string(path);
}

std::expected<std::string, store::StoreError> sanitize_snapshot_name(std::string_view name) {
  std::string replaced;
  replaced.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_' || c == '.';
      replaced += keep ? static_cast<char>(c) : '_';
      ++i;
      continue;
    }
    // One "_" per character: skip the continuation bytes of a UTF-8 sequence.
    replaced += '_';
    ++i;
    while (i < name.size() && (static_cast<unsigned char>(name[i]) & 0xC0) == 0x80) ++i;
  }
  std::string out;
  std::size_t start = 0;
  while (start <= replaced.size()) {
    const auto dot = replaced.find('.', start);
    const std::string_view piece =
        std::string_view(replaced).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (!piece.empty()) {
      if (!out.empty()) out += '.';
      out += piece;
    }
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (out.empty())
    return std::unexpected(store::StoreError::invalid_config("Snapshot name cannot be empty after sanitization"));
  if (out.size() > 100) {
    return std::unexpected(store::StoreError::invalid_config("Snapshot name exceeds maximum length of 100 characters"));
  }
  return out;
}

}  // namespace orvalis::sqlite_storage_internal
