#include "tandrel/file/atomic_write.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "platform/log/log.h"
#include "tandrel/file/folders.h"

namespace tandrel::file {
namespace {

std::atomic<std::uint64_t> g_temp_counter{0};
thread_local bool t_ui_thread = false;

std::error_code last_error() { return {errno, std::system_category()}; }

class FileCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "tandrel_file"; }
  std::string message(int code) const override {
    return code == int(FileErrc::WriteZero) ? "failed to write whole buffer" : "unknown file error";
  }
};

std::filesystem::path folder_of(const std::filesystem::path& path) {
  std::filesystem::path parent = path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

}  // namespace

const std::error_category& file_category() noexcept {
  static const FileCategory category;
  return category;
}

std::error_code make_error_code(FileErrc e) noexcept { return {int(e), file_category()}; }

std::filesystem::path temp_path_for(const std::filesystem::path& path) {
  const std::uint64_t n = g_temp_counter.fetch_add(1, std::memory_order_relaxed);
  return path.parent_path() / fmt::format(".{}.{}.{}.tmp", path.filename().string(), ::getpid(), n);
}

std::expected<Fd, std::error_code> create_new(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(last_error());
  return fd;
}

std::expected<void, std::error_code> replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(last_error());
  // The rename is only durable once the folder that holds the new name is on the disk.
  Fd dir(::open(folder_of(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir || ::fsync(dir.get()) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<void, std::error_code> write_all(int fd, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_error());
    if (n == 0) return std::unexpected(make_error_code(FileErrc::WriteZero));
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, std::error_code> write_atomic(const std::filesystem::path& path,
                                                  std::span<const std::uint8_t> data) {
  if (auto made = create_folders(folder_of(path)); !made) return made;
  const std::filesystem::path temp = temp_path_for(path);
  auto fail = [&](std::error_code e) -> std::expected<void, std::error_code> {
    ::unlink(temp.c_str());
    return std::unexpected(e);
  };
  auto fd = create_new(temp);
  if (!fd) return fail(fd.error());
  if (auto written = write_all(fd->get(), data); !written) return fail(written.error());
  if (::fsync(fd->get()) != 0) return fail(last_error());
  if (::close(fd->release()) != 0) return fail(last_error());
  if (auto moved = replace(temp, path); !moved) return fail(moved.error());
  return {};
}

std::expected<void, std::error_code> write_now(const std::filesystem::path& path,
                                               std::span<const std::uint8_t> data) {
  if (t_ui_thread) {
    platform::log::error("tandrel_file",
                         "{} was written on the UI thread, which then waits for the disk; hand it to a "
                         "tandrel_file::Writer",
                         path.string());
  }
  return write_atomic(path, data);
}

void mark_ui_thread() noexcept { t_ui_thread = true; }

}  // namespace tandrel::file
