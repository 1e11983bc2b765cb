// The export task's own work, off the worker's thread: checks the chosen destination, opens a read-only
// connection of its own to the archive with the account's key, and runs the chat export. The worker keeps
// the pending export and its reports; this part never touches the worker.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/os/credentials.h"
#include "velmora/archive/chat_export.h"

namespace velmora::archive {

struct ExportOutcome {
  enum class Kind : std::uint8_t { Cancelled, Failed, Saved };
  Kind kind = Kind::Cancelled;
  std::string message;                // for Failed
  std::filesystem::path destination;  // for Saved
  ExportCounts counts;                // for Saved
  friend bool operator==(const ExportOutcome&, const ExportOutcome&) = default;
};

struct ExportTaskInput {
  std::filesystem::path destination;
  // The account's folders under the state and the cache folder ("accounts/<id>" below each).
  std::filesystem::path state_dir;
  std::filesystem::path cache_dir;
  std::filesystem::path archive_path;
  std::string chat;
  bool with_attachments = false;
};

// Refuses a destination without a folder, or one inside the application's state or cache folder.
[[nodiscard]] Result<void> check_export_destination(const std::filesystem::path& destination,
                                                    const std::filesystem::path& state_dir,
                                                    const std::filesystem::path& cache_dir);

// A set cancel flag at the end makes the outcome Cancelled, whatever happened.
[[nodiscard]] ExportOutcome run_chat_export_task(const ExportTaskInput& input, platform::os::CredentialStore& store,
                                                 const std::atomic<bool>& cancel, const ExportProgress& progress);

}  // namespace velmora::archive
