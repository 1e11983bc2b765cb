// Small helpers every archive source shares: a database result lifted into the archive's result, and an
// operating-system error number as the archive's error.
#pragma once

#include <expected>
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

inline zadazi::base::DynError io_error(int code) { return zadazi::base::IoError::from_os(code); }

}  // namespace velmora::archive_internal
