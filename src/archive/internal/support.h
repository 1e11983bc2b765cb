// Small helpers every archive source shares: a database result lifted into the archive's result, and an
// operating-system error number as the archive's error.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>

#include "orvalis/sqlite_storage/sql/error.h"
#include "velmora/archive/archive_key.h"
#include "zadazi/base/io_error.h"

namespace velmora::archive_internal {

template <typename T>
archive::Result<T> lift(std::expected<T, orvalis::sqlite_storage::sql::Error> r) {
  if (!r) return std::unexpected(std::move(r).error());
  return std::move(*r);
}

// A signed 64-bit decimal with an optional leading "+" or "-"; anything else, or an overflow, is none.
inline std::optional<std::int64_t> decimal_i64(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

inline zadazi::base::DynError io_error(int code) { return zadazi::base::IoError::from_os(code); }

// Opens `path` with `flags` (mode 0600 where it creates), syncs it to disk and closes it.
inline archive::Result<void> open_and_sync(const char* path, int flags) {
  const int fd = ::open(path, flags | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(io_error(errno));
  const int synced = ::fsync(fd);
  const int code = errno;
  ::close(fd);
  if (synced != 0) return std::unexpected(io_error(code));
  return {};
}

}  // namespace velmora::archive_internal
