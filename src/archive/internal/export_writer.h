// The files of a chat export: a temporary file in the destination folder that is removed unless it is
// renamed onto the destination, and the zip writer that stores attachments uncompressed and the chat text
// deflated, every entry dated 1980-01-01 00:00:00.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velmora/archive/archive_key.h"

struct zip;

namespace velmora::archive_internal {

using archive::Result;

class TempFile {
 public:
  // A new file with a unique name in `folder`.
  [[nodiscard]] static Result<TempFile> create(const std::filesystem::path& folder);
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  ~TempFile();

  [[nodiscard]] Result<void> write(std::string_view text);
  // Flushes what the path names now to disk.
  [[nodiscard]] Result<void> flush();
  // Replaces the destination; the file is no longer removed afterwards.
  [[nodiscard]] Result<void> rename_onto(const std::filesystem::path& destination);
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

 private:
  TempFile(std::filesystem::path path, int fd) noexcept : path_(std::move(path)), fd_(fd) {}
  void release() noexcept;
  std::filesystem::path path_;
  int fd_ = -1;
};

class ZipWriter {
 public:
  [[nodiscard]] static Result<ZipWriter> start(TempFile file);
  ZipWriter(ZipWriter&& other) noexcept;
  ZipWriter& operator=(ZipWriter&&) = delete;
  ~ZipWriter();

  // Adds "media/<number, six digits>-<name>" from the file at `path`; none when there is no path or no file.
  [[nodiscard]] Result<std::optional<std::string>> add_file(const std::optional<std::filesystem::path>& path,
                                                            const std::string& name, std::uint64_t number,
                                                            const std::atomic<bool>& cancel);
  [[nodiscard]] Result<void> add_text(const TempFile& text, const std::string& name, const std::atomic<bool>& cancel);
  // Writes the archive out; the file it was started on.
  [[nodiscard]] Result<TempFile> finish();

 private:
  ZipWriter(TempFile file, ::zip* archive) noexcept : file_(std::move(file)), zip_(archive) {}
  Result<void> add_source(const std::filesystem::path& path, const std::string& entry, bool deflate,
                          const std::atomic<bool>& cancel);
  TempFile file_;
  ::zip* zip_ = nullptr;
  const std::atomic<bool>* cancel_ = nullptr;
};

}  // namespace velmora::archive_internal
