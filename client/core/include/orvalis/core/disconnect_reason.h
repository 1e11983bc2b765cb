// Why a connection ended, as the connection's event stream reports it and the client's events carry it.
// Transports produce every kind but PrimaryAppStateInitializationFailed, which only the client raises.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orvalis::client {

struct DisconnectReason {
  enum class Kind { ServerClose, StreamEnded, ReadError, PrimaryAppStateInitializationFailed, Unknown };
  Kind kind = Kind::Unknown;
  std::optional<uint16_t> code;  // ServerClose
  std::string reason;            // ServerClose: the close reason; ReadError: the error's text

  static DisconnectReason server_close(std::optional<uint16_t> code, std::string reason) {
    return {Kind::ServerClose, code, std::move(reason)};
  }
  static DisconnectReason read_error(std::string text) { return {Kind::ReadError, std::nullopt, std::move(text)}; }
  static DisconnectReason stream_ended() { return {Kind::StreamEnded, std::nullopt, {}}; }

  // "server close frame (code 4000: replaced)", "stream ended (EOF)", ...
  [[nodiscard]] std::string message() const;
  [[nodiscard]] std::string debug_string() const;
  // The transport still asks under the old names.
  [[nodiscard]] std::string display() const { return message(); }
  [[nodiscard]] std::string debug() const { return debug_string(); }
  friend bool operator==(const DisconnectReason&, const DisconnectReason&) = default;
};

}  // namespace orvalis::client
