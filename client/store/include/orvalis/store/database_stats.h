// Figures of the store's database file, as the store reports them; a figure it could not read is absent.
#pragma once

#include <cstdint>
#include <optional>

namespace orvalis::store {

struct DatabaseStats {
  std::optional<std::uint64_t> cache_bytes;     // upper bound of page-cache memory over all open connections
  std::optional<std::uint64_t> page_count;      // pages of the main database file
  std::optional<std::uint64_t> freelist_count;  // free pages of the main database file
  std::optional<std::uint64_t> wal_bytes;       // size of the write-ahead log file

  friend bool operator==(const DatabaseStats&, const DatabaseStats&) = default;
};

}  // namespace orvalis::store
