// Failures of connecting and running one account's client: LifecycleError (the connect and run entry
// points, with ConnectStage naming a stage that timed out), ClientHandshakeError (the handshake driver),
// MessageLoopError (why the message loop stopped) and SpawnCanceled (a spawned task that gave no result).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "orvalis/core/disconnect_reason.h"
#include "zadazi/base/dyn_error.h"
#include "zadazi/noise/errors.h"

namespace orvalis::client {

enum class ConnectStage : std::uint8_t { VersionFetch, Transport, Socket, Ready };

// "version fetch", "transport connect", "socket wait", "connection wait"
[[nodiscard]] std::string_view display_name(ConnectStage stage) noexcept;
// "VersionFetch", ...
[[nodiscard]] std::string_view debug_name(ConnectStage stage) noexcept;

class ClientHandshakeError {
 public:
  enum class Kind : std::uint8_t {
    MobileDeviceRequiresProfile,
    Transport,
    Core,
    Timeout,
    StreamClosed,
    Disconnected,
    UnexpectedEvent,
  };

  // MobileDeviceRequiresProfile, Timeout, StreamClosed, Disconnected.
  ClientHandshakeError(Kind kind) : kind_(kind) {}  // NOLINT: implicit for the kinds without fields
  static ClientHandshakeError transport(zadazi::base::DynError error);
  static ClientHandshakeError core(zadazi::noise::HandshakeError error);
  static ClientHandshakeError unexpected_event(std::string event);

  Kind kind() const noexcept { return kind_; }
  const zadazi::base::DynError* transport_error() const noexcept;
  const zadazi::noise::HandshakeError* core_error() const noexcept;

  std::string message() const;
  std::string debug_string() const;
  zadazi::base::ErrorRef source() const noexcept;

 private:
  Kind kind_;
  std::variant<std::monostate, zadazi::base::DynError, zadazi::noise::HandshakeError, std::string> payload_;
};

class LifecycleError {
 public:
  enum class Kind : std::uint8_t {
    InvalidSessionRole,
    AlreadyConnected,
    NotActivated,
    Shutdown,
    Paused,
    Timeout,
    Version,
    Transport,
    Handshake,
  };

  // InvalidSessionRole, AlreadyConnected, NotActivated, Shutdown, Paused.
  LifecycleError(Kind kind) : kind_(kind) {}  // NOLINT: implicit for the kinds without fields
  static LifecycleError timeout(ConnectStage stage, std::chrono::nanoseconds timeout);
  static LifecycleError version(zadazi::base::DynError error);
  static LifecycleError transport(zadazi::base::DynError error);
  static LifecycleError handshake(ClientHandshakeError error);

  Kind kind() const noexcept { return kind_; }
  ConnectStage stage() const noexcept { return stage_; }
  std::chrono::nanoseconds timeout_after() const noexcept { return timeout_; }
  const ClientHandshakeError* handshake_error() const noexcept;

  std::string message() const;
  std::string debug_string() const;
  zadazi::base::ErrorRef source() const noexcept;

 private:
  Kind kind_;
  ConnectStage stage_ = ConnectStage::VersionFetch;
  std::chrono::nanoseconds timeout_{0};
  std::variant<std::monostate, zadazi::base::DynError, ClientHandshakeError> payload_;
};

class MessageLoopError {
 public:
  enum class Kind : std::uint8_t { StartFailed, Transport, EventChannelClosed };

  // The two reasons a loop cannot start.
  static MessageLoopError not_connected() { return MessageLoopError(Kind::StartFailed, "not connected"); }
  static MessageLoopError no_noise_socket() { return MessageLoopError(Kind::StartFailed, "no noise socket"); }
  static MessageLoopError transport(DisconnectReason reason) {
    MessageLoopError e(Kind::Transport, {});
    e.reason_ = std::move(reason);
    return e;
  }
  static MessageLoopError event_channel_closed() { return MessageLoopError(Kind::EventChannelClosed, {}); }

  Kind kind() const noexcept { return kind_; }
  const DisconnectReason& reason() const noexcept { return reason_; }
  std::string message() const;

 private:
  MessageLoopError(Kind kind, std::string_view start_failure) : kind_(kind), start_failure_(start_failure) {}
  Kind kind_;
  std::string_view start_failure_;
  DisconnectReason reason_;
};

struct SpawnCanceled {
  std::string_view message() const noexcept {
    return "spawned task did not produce a result (panic or runtime shutdown)";
  }
  std::string_view debug_string() const noexcept { return "SpawnCanceled"; }
};

}  // namespace orvalis::client
