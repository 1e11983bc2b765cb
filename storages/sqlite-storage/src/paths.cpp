#include "internal/paths.h"

#include <fmt/core.h>
#include <platform/utf8/utf8.h>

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

std::expected<std::string, store::StoreError> database_file_path(std::string_view database) {
  if (database == ":memory:") return std::unexpected(in_memory());
  std::string_view rest = database.substr(0, database.find_first_of("?#"));
  while (starts_with(rest, "sqlite://")) rest.remove_prefix(9);
  if (rest == ":memory:") return std::unexpected(in_memory());
  return std::string(rest);
}

std::string filesystem_path(std::string_view db_path) {
  std::string_view rest = db_path;
  if (starts_with(rest, "file://")) {
    rest.remove_prefix(7);
  } else if (starts_with(rest, "file:")) {
    rest.remove_prefix(5);
  }
  if (starts_with(rest, "localhost") && rest.substr(9, 1) == "/") rest.remove_prefix(9);
  if (rest.find('%') == std::string_view::npos) return std::string(rest);
  std::string decoded;
  decoded.reserve(rest.size());
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '%' && i + 2 < rest.size() && hex_value(rest[i + 1]) >= 0 && hex_value(rest[i + 2]) >= 0) {
      decoded += static_cast<char>(hex_value(rest[i + 1]) * 16 + hex_value(rest[i + 2]));
      i += 2;
    } else {
      decoded += rest[i];
    }
  }
  return platform::utf8::is_valid(decoded) ? decoded : std::string(rest);
}

std::string sqlite_open_name(std::string_view database) {
  if (starts_with(database, "sqlite://")) return "file:" + std::string(database.substr(9));
  return std::string(database);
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
    const std::string_view piece = std::string_view(replaced).substr(start, dot == std::string::npos ? std::string::npos
                                                                                                     : dot - start);
    if (!piece.empty()) {
      if (!out.empty()) out += '.';
      out += piece;
    }
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (out.empty()) return std::unexpected(store::StoreError::invalid_config("Snapshot name cannot be empty after sanitization"));
  if (out.size() > 100) {
    return std::unexpected(
        store::StoreError::invalid_config("Snapshot name exceeds maximum length of 100 characters"));
  }
  return out;
}

}  // namespace orvalis::sqlite_storage_internal
