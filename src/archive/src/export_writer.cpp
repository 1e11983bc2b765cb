#include "internal/export_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>

#include "internal/support.h"
#include "velmora/archive/failures.h"

namespace velmora::archive_internal {

namespace base = zadazi::base;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kChunk = 64 * 1024;
// 1980-01-01 00:00:00 in MS-DOS form: the earliest date a zip entry can carry.
constexpr zip_uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;
constexpr zip_uint16_t kDosTime = 0;

// One file read in chunks while the archive is written, with a cancel check before each chunk.
struct FileSource {
  fs::path path;
  const std::atomic<bool>* cancel = nullptr;
  int fd = -1;
  zip_error_t error{};
};

zip_int64_t read_file_source(void* state, void* data, zip_uint64_t length, zip_source_cmd_t cmd) {
  auto* source = static_cast<FileSource*>(state);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      source->fd = ::open(source->path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      if (source->fd < 0) {
        zip_error_set(&source->error, ZIP_ER_OPEN, errno);
        return -1;
      }
      return 0;
    case ZIP_SOURCE_READ: {
      if (source->cancel != nullptr && source->cancel->load()) {
        zip_error_set(&source->error, ZIP_ER_CANCELLED, 0);
        return -1;
      }
      for (;;) {
        const ssize_t n = ::read(source->fd, data, std::min<zip_uint64_t>(length, kChunk));
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if (errno == EPIPE) return 0;  // a pipe that went away ends the file
        zip_error_set(&source->error, ZIP_ER_READ, errno);
        return -1;
      }
    }
    case ZIP_SOURCE_CLOSE:
      if (source->fd >= 0) ::close(source->fd);
      source->fd = -1;
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      return sizeof(*st);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&source->error, data, length);
    case ZIP_SOURCE_FREE:
      if (source->fd >= 0) ::close(source->fd);
      delete source;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      zip_error_set(&source->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

base::DynError zip_failure(::zip* archive) { return base::make_error(std::string(zip_strerror(archive))); }

}  // namespace

Result<TempFile> TempFile::create(const fs::path& folder) {
  std::string pattern = (folder / ".velmora-export-XXXXXX").string();
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error(errno));
  return TempFile(fs::path(pattern), fd);
}

TempFile::TempFile(TempFile&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) {
  other.fd_ = -1;
  other.path_.clear();
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    fd_ = other.fd_;
    other.fd_ = -1;
    other.path_.clear();
  }
  return *this;
}

TempFile::~TempFile() { release(); }

void TempFile::release() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

Result<void> TempFile::write(std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> TempFile::flush() {
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error(errno));
  const int synced = ::fsync(fd);
  const int code = errno;
  ::close(fd);
  if (synced != 0) return std::unexpected(io_error(code));
  return {};
}

Result<void> TempFile::rename_onto(const fs::path& destination) {
  if (::rename(path_.c_str(), destination.c_str()) != 0) return std::unexpected(io_error(errno));
  path_.clear();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  const int dir = ::open(destination.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

Result<ZipWriter> ZipWriter::start(TempFile file) {
  int error = 0;
  ::zip* archive = zip_open(file.path().c_str(), ZIP_TRUNCATE, &error);
  if (archive == nullptr) {
    zip_error_t e;
    zip_error_init_with_code(&e, error);
    std::string text = zip_error_strerror(&e);
    zip_error_fini(&e);
    return std::unexpected(base::make_error(std::move(text)));
  }
  return ZipWriter(std::move(file), archive);
}

ZipWriter::ZipWriter(ZipWriter&& other) noexcept : file_(std::move(other.file_)), zip_(other.zip_) {
  other.zip_ = nullptr;
}

ZipWriter::~ZipWriter() {
  if (zip_ != nullptr) zip_discard(zip_);
}

Result<void> ZipWriter::add_source(const fs::path& path, const std::string& entry, bool deflate,
                                   const std::atomic<bool>& cancel) {
  cancel_ = &cancel;
  auto* state = new FileSource{path, &cancel, -1, {}};
  zip_error_init(&state->error);
  zip_source_t* source = zip_source_function(zip_, read_file_source, state);
  if (source == nullptr) {
    delete state;
    return std::unexpected(zip_failure(zip_));
  }
  const zip_int64_t index = zip_file_add(zip_, entry.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
  if (index < 0) {
    zip_source_free(source);
    return std::unexpected(zip_failure(zip_));
  }
  const auto i = static_cast<zip_uint64_t>(index);
  if (zip_set_file_compression(zip_, i, deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0) != 0 ||
      zip_file_set_dostime(zip_, i, kDosTime, kDosDate, 0) != 0) {
    return std::unexpected(zip_failure(zip_));
  }
  return {};
}

Result<std::optional<std::string>> ZipWriter::add_file(const std::optional<fs::path>& path, const std::string& name,
                                                       std::uint64_t number, const std::atomic<bool>& cancel) {
  if (!path) return std::optional<std::string>();
  const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    if (errno == ELOOP) return std::unexpected(base::make_error("An attachment is not a regular file"));
    return std::unexpected(archive::attachment_unreadable(io_error(errno)));
  }
  struct stat st {};
  const int stated = ::fstat(fd, &st);
  const int code = errno;
  ::close(fd);
  if (stated != 0) return std::unexpected(io_error(code));
  if (!S_ISREG(st.st_mode)) return std::unexpected(base::make_error("An attachment is not a regular file"));
  char number_text[16];
  std::snprintf(number_text, sizeof number_text, "%06llu", static_cast<unsigned long long>(number));
  std::string entry = "media/" + std::string(number_text) + "-" + name;
  TRY(add_source(*path, entry, false, cancel));
  return std::optional<std::string>(std::move(entry));
}

Result<void> ZipWriter::add_text(const TempFile& text, const std::string& name, const std::atomic<bool>& cancel) {
  return add_source(text.path(), name, true, cancel);
}

Result<TempFile> ZipWriter::finish() {
  // libzip reads every source now, writes beside the file and renames onto it.
  if (zip_close(zip_) != 0) {
    const bool cancelled = cancel_ != nullptr && cancel_->load();
    auto failure = cancelled ? base::make_error("Export cancelled") : zip_failure(zip_);
    return std::unexpected(std::move(failure));
  }
  zip_ = nullptr;
  return std::move(file_);
}

}  // namespace velmora::archive_internal
