// The export of one chat as a UTF-8 text file: the locally saved messages in archive order, read in pages
// inside one read transaction of the caller's own connection, written to a temporary file in the chosen
// folder and renamed onto the destination only when complete, so a failed or cancelled export leaves the
// destination as it was. Nothing is downloaded for it.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "orvalis/sqlite_storage/sql/connection.h"
#include "velmora/archive/archive_key.h"
#include "velmora/archive/records.h"

namespace velmora::archive {

struct ExportCounts {
  std::uint64_t messages = 0;
  std::uint64_t files = 0;
  std::uint64_t missing = 0;
  friend bool operator==(const ExportCounts&, const ExportCounts&) = default;
};

using ExportProgress = std::function<void(const ExportCounts&)>;

// The chat's messages with attachment lines; `with_attachments` asks for a zip archive holding the files too.
[[nodiscard]] Result<ExportCounts> export_chat(orvalis::sqlite_storage::sql::Connection& conn, std::string_view chat,
                                               const std::filesystem::path& destination, bool with_attachments,
                                               const std::atomic<bool>& cancel, const ExportProgress& progress);

// "%d/%m/%Y, %H:%M:%S" of a Unix time in UTC; none outside the years 1 to 9999.
[[nodiscard]] std::optional<std::string> export_time(std::int64_t unix_seconds);
// The map link of a position: the search page of the map service with "?q=<lat>,<lon>".
[[nodiscard]] std::string map_link(double latitude, double longitude);
// An attachment name made safe as a zip entry: at most 100 characters, no control or path characters, no
// leading or trailing spaces or dots; "attachment" when nothing remains.
[[nodiscard]] std::string sanitized_entry_name(std::string_view name);

}  // namespace velmora::archive
