#include "internal/connection_setup.h"

#include <fmt/core.h>

#include <algorithm>
#include <limits>

namespace orvalis::sqlite_storage {

std::string_view pragma_word(SynchronousMode mode) noexcept {
  switch (mode) {
    case SynchronousMode::Off:
      return "OFF";
    case SynchronousMode::Normal:
      return "NORMAL";
    case SynchronousMode::Full:
      return "FULL";
  }
  return "NORMAL";
}

std::string_view debug_name(SynchronousMode mode) noexcept {
  switch (mode) {
    case SynchronousMode::Off:
      return "Off";
    case SynchronousMode::Normal:
      return "Normal";
    case SynchronousMode::Full:
      return "Full";
  }
  return "Normal";
}

std::string debug_string(const ConnectionOptions& o) {
  const std::string mmap = o.mmap_size ? fmt::format("Some({})", *o.mmap_size) : std::string("None");
  return fmt::format(
      "ConnectionOptions {{ cache_size_kib: {}, mmap_size: {}, busy_timeout_ms: {}, synchronous: {}, "
      "connection_init: {} }}",
      o.cache_size_kib, mmap, o.busy_timeout_ms, debug_name(o.synchronous), o.connection_init != nullptr);
}

std::uint64_t busy_timeout_ms(StoreDuration d) noexcept {
  if (d.seconds == 0 && d.nanos == 0) return 0;
  constexpr std::uint64_t kCap = 2147483647;
  // Seconds beyond the cap cannot come back under it, so the product never overflows.
  if (d.seconds >= kCap / 1000 + 1) return kCap;
  const std::uint64_t ms = d.seconds * 1000 + d.nanos / 1000000;
  if (ms == 0) return 1;
  return ms > kCap ? kCap : ms;
}

std::vector<std::chrono::milliseconds> busy_pauses(const BusyRetry& retry) {
  std::vector<std::chrono::milliseconds> out;
  if (retry.first_pause.count() <= 0) return out;
  const auto cap = std::max(retry.max_pause, retry.first_pause);
  std::chrono::milliseconds spent{0};
  for (auto pause = retry.first_pause; spent + pause <= retry.budget; pause = std::min(pause * 2, cap)) {
    out.push_back(pause);
    spent += pause;
  }
  return out;
}

}  // namespace orvalis::sqlite_storage

namespace orvalis::sqlite_storage_internal {

std::vector<std::string> setup_statements(const sqlite_storage::ConnectionOptions& o) {
  std::vector<std::string> out;
  out.push_back(fmt::format("PRAGMA busy_timeout = {};", o.busy_timeout_ms));
  out.push_back(fmt::format("PRAGMA synchronous = {};", sqlite_storage::pragma_word(o.synchronous)));
  out.push_back(fmt::format("PRAGMA cache_size = -{};", o.cache_size_kib));
  out.emplace_back("PRAGMA temp_store = memory;");
  out.emplace_back("PRAGMA foreign_keys = ON;");
  out.emplace_back("PRAGMA journal_size_limit = 33554432;");
  if (o.mmap_size && *o.mmap_size != 0) out.push_back(fmt::format("PRAGMA mmap_size = {};", *o.mmap_size));
  if (o.read_only) out.emplace_back("PRAGMA query_only = 1;");
  return out;
}

std::expected<void, std::string> apply_connection_options(const sqlite_storage::ConnectionOptions& options,
                                                          sqlite_storage::sql::Connection& conn) {
  if (options.connection_init && *options.connection_init) {
    if (auto r = (*options.connection_init)(conn); !r) return r;
  }
  for (const auto& sql : setup_statements(options)) {
    if (auto r = conn.execute_batch(sql); !r) return std::unexpected(r.error().message());
  }
  return {};
}

}  // namespace orvalis::sqlite_storage_internal
