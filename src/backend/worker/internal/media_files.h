// The files of attachments: their names (extension, cleaned name parts, the default name in the media folder,
// the stem of a document saved into the user's folder, numbered alternatives), the copy of a saved
// attachment under a name the user picks, and the hidden staging files that a download writes before its
// complete, checked file is moved onto its name. Every name made here stays inside the folder it is given:
// the pieces taken from a message can hold no separator, no ".." and no reserved device name. Files are
// created without execute bits. Errors are texts, so that they can travel to the window.
#pragma once

#include <zadazi/runtime/runtime.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velmora::backend::worker {

namespace fs = std::filesystem;

// ---- names ----
[[nodiscard]] std::string attachment_extension(std::string_view mime, std::optional<std::string_view> file_name);
[[nodiscard]] std::string sanitize_extension(std::string_view candidate);
[[nodiscard]] std::string sanitize_name_part(std::string_view text);
[[nodiscard]] fs::path default_attachment_path(const fs::path& folder, std::string_view first, std::string_view second,
                                               std::string_view mime, std::optional<std::string_view> file_name);
[[nodiscard]] fs::path attachment_path_in(const fs::path& folder, std::string_view text, std::string_view extension);
[[nodiscard]] std::optional<std::string> user_file_stem(std::string_view file_name);
[[nodiscard]] fs::path numbered_path(const fs::path& path, unsigned n);
// Never overwrites: the first free one of the name, "stem (2).ext", "stem (3).ext", ...
inline constexpr std::string_view kInvalidAttachmentName = "Invalid attachment name";
// The system's text of a failure, or kInvalidAttachmentName for a name without a file component.
[[nodiscard]] std::expected<fs::path, std::string> copy_attachment_to_folder(const fs::path& saved,
                                                                             const fs::path& folder,
                                                                             std::string_view wanted);

// ---- staging ----
// An open staging file; closed when dropped.
class StagingFile {
 public:
  StagingFile() = default;
  explicit StagingFile(int fd) : fd_(fd) {}
  StagingFile(StagingFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  StagingFile& operator=(StagingFile&& o) noexcept;
  ~StagingFile();
  [[nodiscard]] int fd() const noexcept { return fd_; }
  void close() noexcept;

 private:
  int fd_ = -1;
};

struct PreparedTarget {
  fs::path target;
  fs::path staging;
  StagingFile file;
};

inline constexpr std::string_view kNoParentFolder = "attachment has no parent folder";
inline constexpr std::string_view kNoUniqueStaging = "Could not create a unique attachment staging file";
inline constexpr std::string_view kBackgroundFailed = "background task failed";
inline constexpr std::string_view kNoFreeName = "no free file name for the download";

[[nodiscard]] fs::path staging_path_for(const fs::path& target);
[[nodiscard]] std::expected<std::pair<fs::path, StagingFile>, std::string> create_staging_file(const fs::path& target);
[[nodiscard]] zadazi::runtime::Task<std::expected<PreparedTarget, std::string>> prepare_download_target(
    zadazi::runtime::Runtime& runtime, fs::path target, std::optional<fs::path> fallback);
[[nodiscard]] zadazi::runtime::Task<std::expected<void, std::string>> replace_with_staged_file(
    zadazi::runtime::Runtime& runtime, fs::path staging, fs::path target);
// Blocking: the staging file under the target or its first free numbered alternative (1 to 999).
[[nodiscard]] std::expected<fs::path, std::string> place_at_free_name(const fs::path& staging, const fs::path& target);
// Deletes the staging files ("." ... ".part") an interrupted download left in `folder`; never follows links.
void remove_incomplete_attachments(const fs::path& folder);

// Blocking: the file and its folder on disk.
[[nodiscard]] std::expected<void, std::string> sync_file(int fd);
void sync_folder(const fs::path& folder);

}  // namespace velmora::backend::worker
