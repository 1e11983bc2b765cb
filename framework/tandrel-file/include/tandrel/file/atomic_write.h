// Whole-file replacement that a reader always sees as the old or the new file: the content goes to a
// temporary sibling, is forced to the disk and moved over the target, and the folder is synced so the
// move survives a crash. New files are readable by this user only (0600).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <system_error>

#include "tandrel/file/fd.h"

namespace tandrel::file {

// The errors of this module that the system does not name.
enum class FileErrc { WriteZero = 1 };
[[nodiscard]] const std::error_category& file_category() noexcept;
[[nodiscard]] std::error_code make_error_code(FileErrc e) noexcept;

// ".<name>.<pid>.<n>.tmp" beside `path`; n counts up across the process, so no two calls give one name.
[[nodiscard]] std::filesystem::path temp_path_for(const std::filesystem::path& path);

// Opens a new file for writing; fails when the file exists (a leftover temporary file included).
[[nodiscard]] std::expected<Fd, std::error_code> create_new(const std::filesystem::path& path);

// Moves `from` over `to` in one step and syncs the folder of `to`.
[[nodiscard]] std::expected<void, std::error_code> replace(const std::filesystem::path& from,
                                                           const std::filesystem::path& to);

// Writes the whole buffer, retrying interrupted writes; a write that takes nothing is FileErrc::WriteZero.
[[nodiscard]] std::expected<void, std::error_code> write_all(int fd, std::span<const std::uint8_t> data);

// The atomic replacement itself; on any failure the target is unchanged and no temporary file is left.
[[nodiscard]] std::expected<void, std::error_code> write_atomic(const std::filesystem::path& path,
                                                                std::span<const std::uint8_t> data);

// write_atomic on the calling thread; on the thread marked as the UI thread it first logs an error (the
// window then waits for the disk), and writes all the same.
[[nodiscard]] std::expected<void, std::error_code> write_now(const std::filesystem::path& path,
                                                             std::span<const std::uint8_t> data);

// Marks the calling thread as the one that runs the window.
void mark_ui_thread() noexcept;

}  // namespace tandrel::file

template <>
struct std::is_error_code_enum<tandrel::file::FileErrc> : std::true_type {};
