// The connection sequence below the client object: open the transport within its limit, run the
// handshake over it, and close it (bounded) when the handshake fails, so that neither a silent network
// nor a silent server can hold a connect.
#pragma once

#include <zadazi/runtime/runtime.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include "orvalis/connection/bounded_close.h"
#include "orvalis/connection/handshake_runner.h"
#include "orvalis/connection/transport_events.h"
#include "orvalis/core/lifecycle_errors.h"
#include "orvalis/transport/transport.h"

namespace orvalis::client {

inline constexpr std::chrono::seconds kTransportConnectLimit{20};

struct ConnectLimits {
  std::chrono::nanoseconds transport = kTransportConnectLimit;
  std::chrono::nanoseconds handshake_reply = kHandshakeReplyTimeout;
  std::chrono::nanoseconds close = kTransportCloseLimit;
};

struct ChatConnection {
  std::shared_ptr<transport::Transport> transport;
  std::unique_ptr<TransportEvents> events;
  HandshakeSuccess handshake;
};

struct ChatConnectFailure {
  LifecycleError error;
  bool clear_cached_chain = false;  // as the handshake decided
};

struct ChatConnectRequest {
  HandshakeDevice device;
  std::vector<std::uint8_t> payload;
  zadazi::noise::CertTrust trust{0};
  bool always_full_handshake = false;
  zadazi::socket::SocketOptions socket_options;
  ConnectLimits limits;
};

struct OpenedTransport {
  std::shared_ptr<transport::Transport> transport;
  std::unique_ptr<TransportEvents> events;
};

// Opens the transport within `limit`: Timeout ("transport connect") or Transport on failure.
[[nodiscard]] zadazi::runtime::Task<std::expected<OpenedTransport, LifecycleError>> open_transport(
    std::shared_ptr<zadazi::runtime::Runtime> runtime, transport::TransportFactory& factory,
    std::chrono::nanoseconds limit);

// Runs the handshake over an opened transport; on failure the transport is closed (bounded).
[[nodiscard]] zadazi::runtime::Task<std::expected<HandshakeSuccess, ChatConnectFailure>> handshake_over(
    std::shared_ptr<zadazi::runtime::Runtime> runtime, OpenedTransport& opened, ChatConnectRequest request,
    std::atomic<std::uint32_t>& resume_failure_count);

[[nodiscard]] zadazi::runtime::Task<std::expected<ChatConnection, ChatConnectFailure>> open_chat_connection(
    std::shared_ptr<zadazi::runtime::Runtime> runtime, transport::TransportFactory& factory, ChatConnectRequest request,
    std::atomic<std::uint32_t>& resume_failure_count);

}  // namespace orvalis::client
