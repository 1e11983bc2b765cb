#include <fmt/format.h>

#include "zadazi/socket/noise_socket.h"

namespace zadazi::socket {

std::string_view message(EncryptSendErrorKind kind) noexcept {
  switch (kind) {
    case EncryptSendErrorKind::Crypto:
      break;
    case EncryptSendErrorKind::Framing:
      return "framing error";
    case EncryptSendErrorKind::Transport:
      return "transport error";
    case EncryptSendErrorKind::Join:
      return "task join error";
    case EncryptSendErrorKind::ChannelClosed:
      return "sender channel closed";
    case EncryptSendErrorKind::Poisoned:
      return "sender poisoned by an earlier transport failure";
  }
  return "cryptography error";
}

namespace {

std::string_view kind_name(EncryptSendErrorKind kind) noexcept {
  static constexpr std::string_view kNames[] = {"Crypto", "Framing", "Transport", "Join", "ChannelClosed", "Poisoned"};
  return kNames[static_cast<int>(kind)];
}

}  // namespace

std::string EncryptSendError::message() const {
  std::string out(socket::message(kind));
  out += ": ";
  base::append_redacted_error_text(out, cause.view());
  return out;
}

std::string EncryptSendError::debug_string() const {
  return fmt::format("EncryptSendError {{ kind: {}, source: {} }}", kind_name(kind), base::redacted_error_text(cause));
}

SocketError SocketError::io(base::IoError error) {
  SocketError e(Kind::Io);
  e.payload_ = std::move(error);
  return e;
}
SocketError SocketError::cipher(NoiseError error) {
  SocketError e(Kind::Cipher);
  e.payload_ = std::move(error);
  return e;
}
SocketError SocketError::marshal(binary::BinaryError error) {
  SocketError e(Kind::Marshal);
  e.payload_ = std::move(error);
  return e;
}

std::string SocketError::message() const {
  std::string out;
  switch (kind_) {
    case Kind::SocketClosed:
      break;
    case Kind::Io:
      out = "I/O error: ";
      base::append_redacted_io_text(out, std::get<base::IoError>(payload_));
      return out;
    case Kind::Cipher:
      return "noise cipher operation failed: " + std::get<NoiseError>(payload_).message();
    case Kind::Marshal:
      out = "binary protocol marshalling failed: ";
      binary::append_redacted_binary_error_text(out, std::get<binary::BinaryError>(payload_));
      return out;
  }
  return "socket is closed";
}

std::string SocketError::debug_string() const {
  switch (kind_) {
    case Kind::SocketClosed:
      return "SocketClosed";
    case Kind::Io:
      return "Io(" + std::get<base::IoError>(payload_).debug_string() + ")";
    case Kind::Cipher:
      return "Cipher(" + std::get<NoiseError>(payload_).debug_string() + ")";
    case Kind::Marshal:
      return "Marshal(" + std::get<binary::BinaryError>(payload_).debug_string() + ")";
  }
  return "SocketClosed";
}

base::ErrorRef SocketError::source() const noexcept {
  switch (kind_) {
    case Kind::SocketClosed:
      return {};
    case Kind::Io:
      return base::ErrorRef::of(std::get<base::IoError>(payload_));
    case Kind::Cipher:
      return base::ErrorRef::of(std::get<NoiseError>(payload_));
    case Kind::Marshal:
      return base::ErrorRef::of(std::get<binary::BinaryError>(payload_));
  }
  return {};
}

}  // namespace zadazi::socket
