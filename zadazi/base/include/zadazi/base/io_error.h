// IoError: the operating-system I/O failure of the tree. It has a kind, and either an OS error number, a
// bare kind, or a custom payload (a text or any error) that byte-stream interfaces use to carry a typed
// cause through code that only passes I/O errors along. Copies share the payload; values are immutable.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "zadazi/base/error.h"

namespace zadazi::base {

class DynError;

enum class IoErrorKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  HostUnreachable,
  NetworkUnreachable,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  NetworkDown,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  ReadOnlyFilesystem,
  FilesystemLoop,
  StaleNetworkFileHandle,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  StorageFull,
  NotSeekable,
  FilesystemQuotaExceeded,
  FileTooLarge,
  ResourceBusy,
  ExecutableFileBusy,
  Deadlock,
  CrossesDevices,
  TooManyLinks,
  InvalidFilename,
  ArgumentListTooLong,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  Other,
  Uncategorized,
};

// "NotFound", "PermissionDenied", ...
std::string_view io_error_kind_name(IoErrorKind kind) noexcept;
// "entity not found", "permission denied", ...
std::string_view io_error_kind_text(IoErrorKind kind) noexcept;
IoErrorKind io_error_kind_from_errno(int code) noexcept;

class IoError {
 public:
  // A bare kind; its message is the kind's text.
  explicit IoError(IoErrorKind kind) noexcept : kind_(kind) {}
  // A custom error whose payload is a text.
  IoError(IoErrorKind kind, std::string text);
  // A custom error whose payload is any error.
  IoError(IoErrorKind kind, DynError payload);
  static IoError from_os(int code) noexcept;
  // System and generic categories keep the number; any other category becomes a custom text.
  static IoError from_error_code(const std::error_code& code);
  static IoError last_os_error() noexcept;

  IoErrorKind kind() const noexcept { return kind_; }
  std::optional<int> os_code() const noexcept;
  // The custom payload's concrete value, or none.
  ErrorRef payload() const noexcept;
  template <class T>
  const T* payload_as() const noexcept {
    return payload().downcast<T>();
  }

  // Os: "<strerror> (os error N)"; bare kind: its text; custom: the payload's message.
  std::string message() const;
  // Os { code: 2, kind: NotFound, message: "..." }, Kind(NotFound) or Custom { kind: Other, error: ... }.
  std::string debug_string() const;
  // Custom: the payload's own source (the payload itself is the message); otherwise none.
  ErrorRef source() const;

  // Same kind, same OS number and same message.
  friend bool operator==(const IoError& a, const IoError& b);

 private:
  IoErrorKind kind_;
  bool has_os_ = false;
  int os_ = 0;
  std::shared_ptr<const DynError> payload_;
};

// "I/O {kind} (os=Some(N))" or "(os=None)": the log-safe form that never carries the error's own text.
void append_redacted_io_text(std::string& out, const IoError& error, std::string_view prefix = "I/O ");

}  // namespace zadazi::base
