#include "zadazi/base/io_error.h"

#include <fmt/format.h>

#include <cerrno>

#include "zadazi/base/dyn_error.h"

namespace zadazi::base {
namespace {

struct KindInfo {
  std::string_view name;
  std::string_view text;
};

constexpr KindInfo kKinds[] = {
    {"NotFound", "entity not found"},
    {"PermissionDenied", "permission denied"},
    {"ConnectionRefused", "connection refused"},
    {"ConnectionReset", "connection reset"},
    {"HostUnreachable", "host unreachable"},
    {"NetworkUnreachable", "network unreachable"},
    {"ConnectionAborted", "connection aborted"},
    {"NotConnected", "not connected"},
    {"AddrInUse", "address in use"},
    {"AddrNotAvailable", "address not available"},
    {"NetworkDown", "network down"},
    {"BrokenPipe", "broken pipe"},
    {"AlreadyExists", "entity already exists"},
    {"WouldBlock", "operation would block"},
    {"NotADirectory", "not a directory"},
    {"IsADirectory", "is a directory"},
    {"DirectoryNotEmpty", "directory not empty"},
    {"ReadOnlyFilesystem", "read-only filesystem or storage medium"},
    {"FilesystemLoop", "filesystem loop or indirection limit (e.g. symlink loop)"},
    {"StaleNetworkFileHandle", "stale network file handle"},
    {"InvalidInput", "invalid input parameter"},
    {"InvalidData", "invalid data"},
    {"TimedOut", "timed out"},
    {"WriteZero", "write zero"},
    {"StorageFull", "no storage space"},
    {"NotSeekable", "seek on unseekable file"},
    {"FilesystemQuotaExceeded", "filesystem quota exceeded"},
    {"FileTooLarge", "file too large"},
    {"ResourceBusy", "resource busy"},
    {"ExecutableFileBusy", "executable file busy"},
    {"Deadlock", "deadlock"},
    {"CrossesDevices", "cross-device link or rename"},
    {"TooManyLinks", "too many links"},
    {"InvalidFilename", "invalid filename"},
    {"ArgumentListTooLong", "argument list too long"},
    {"Interrupted", "operation interrupted"},
    {"Unsupported", "unsupported"},
    {"UnexpectedEof", "unexpected end of file"},
    {"OutOfMemory", "out of memory"},
    {"Other", "other error"},
    {"Uncategorized", "uncategorized error"},
};
static_assert(std::size(kKinds) == static_cast<std::size_t>(IoErrorKind::Uncategorized) + 1);

}  // namespace

std::string_view io_error_kind_name(IoErrorKind kind) noexcept { return kKinds[static_cast<int>(kind)].name; }
std::string_view io_error_kind_text(IoErrorKind kind) noexcept { return kKinds[static_cast<int>(kind)].text; }

IoErrorKind io_error_kind_from_errno(int code) noexcept {
  switch (code) {
    case E2BIG:
      return IoErrorKind::ArgumentListTooLong;
    case EADDRINUSE:
      return IoErrorKind::AddrInUse;
    case EADDRNOTAVAIL:
      return IoErrorKind::AddrNotAvailable;
    case EBUSY:
      return IoErrorKind::ResourceBusy;
    case ECONNABORTED:
      return IoErrorKind::ConnectionAborted;
    case ECONNREFUSED:
      return IoErrorKind::ConnectionRefused;
    case ECONNRESET:
      return IoErrorKind::ConnectionReset;
    case EDEADLK:
      return IoErrorKind::Deadlock;
    case EDQUOT:
      return IoErrorKind::FilesystemQuotaExceeded;
    case EEXIST:
      return IoErrorKind::AlreadyExists;
    case EFBIG:
      return IoErrorKind::FileTooLarge;
    case EHOSTUNREACH:
      return IoErrorKind::HostUnreachable;
    case EINTR:
      return IoErrorKind::Interrupted;
    case EINVAL:
      return IoErrorKind::InvalidInput;
    case EISDIR:
      return IoErrorKind::IsADirectory;
    case ELOOP:
      return IoErrorKind::FilesystemLoop;
    case ENOENT:
      return IoErrorKind::NotFound;
    case ENOMEM:
      return IoErrorKind::OutOfMemory;
    case ENOSPC:
      return IoErrorKind::StorageFull;
    case ENOSYS:
      return IoErrorKind::Unsupported;
    case EMLINK:
      return IoErrorKind::TooManyLinks;
    case ENAMETOOLONG:
      return IoErrorKind::InvalidFilename;
    case ENETDOWN:
      return IoErrorKind::NetworkDown;
    case ENETUNREACH:
      return IoErrorKind::NetworkUnreachable;
    case ENOTCONN:
      return IoErrorKind::NotConnected;
    case ENOTDIR:
      return IoErrorKind::NotADirectory;
    case ENOTEMPTY:
      return IoErrorKind::DirectoryNotEmpty;
    case EPIPE:
      return IoErrorKind::BrokenPipe;
    case EROFS:
      return IoErrorKind::ReadOnlyFilesystem;
    case ESPIPE:
      return IoErrorKind::NotSeekable;
    case ESTALE:
      return IoErrorKind::StaleNetworkFileHandle;
    case ETIMEDOUT:
      return IoErrorKind::TimedOut;
    case ETXTBSY:
      return IoErrorKind::ExecutableFileBusy;
    case EXDEV:
      return IoErrorKind::CrossesDevices;
    case EACCES:
    case EPERM:
      return IoErrorKind::PermissionDenied;
    case EAGAIN:
      return IoErrorKind::WouldBlock;
    default:
      return IoErrorKind::Uncategorized;
  }
}

IoError::IoError(IoErrorKind kind, std::string text)
    : kind_(kind), payload_(std::make_shared<const DynError>(make_error(std::move(text)))) {}

IoError::IoError(IoErrorKind kind, DynError payload)
    : kind_(kind), payload_(std::make_shared<const DynError>(std::move(payload))) {}

IoError IoError::from_os(int code) noexcept {
  IoError e(io_error_kind_from_errno(code));
  e.has_os_ = true;
  e.os_ = code;
  return e;
}

IoError IoError::from_error_code(const std::error_code& code) {
  if (code.category() == std::system_category() || code.category() == std::generic_category()) {
    return from_os(code.value());
  }
  return IoError(IoErrorKind::Other, code.message());
}

IoError IoError::last_os_error() noexcept { return from_os(errno); }

std::optional<int> IoError::os_code() const noexcept {
  if (!has_os_) return std::nullopt;
  return os_;
}

ErrorRef IoError::payload() const noexcept { return payload_ ? payload_->view() : ErrorRef(); }

std::string IoError::message() const {
  if (has_os_) return fmt::format("{} (os error {})", std::system_category().message(os_), os_);
  if (payload_) return payload_->view().message();
  return std::string(io_error_kind_text(kind_));
}

std::string IoError::debug_string() const {
  if (has_os_) {
    return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", os_, io_error_kind_name(kind_),
                       quoted(std::system_category().message(os_)));
  }
  if (payload_) {
    return fmt::format("Custom {{ kind: {}, error: {} }}", io_error_kind_name(kind_), payload_->view().debug_string());
  }
  return fmt::format("Kind({})", io_error_kind_name(kind_));
}

ErrorRef IoError::source() const { return payload_ ? payload_->view().source() : ErrorRef(); }

bool operator==(const IoError& a, const IoError& b) {
  return a.kind_ == b.kind_ && a.has_os_ == b.has_os_ && a.os_ == b.os_ && a.message() == b.message();
}

void append_redacted_io_text(std::string& out, const IoError& error, std::string_view prefix) {
  out.append(prefix);
  out.append(io_error_kind_name(error.kind()));
  if (auto os = error.os_code()) {
    out += fmt::format(" (os=Some({}))", *os);
  } else {
    out += " (os=None)";
  }
}

}  // namespace zadazi::base
