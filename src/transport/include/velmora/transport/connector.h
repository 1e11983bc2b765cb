// The application's chat connectors. DirectConnector resolves the chat host itself, races staggered
// connection attempts over both address families and keeps the first that answers; both it and the
// proxy connector finish with websocket_over_stream: TLS (always), the opening handshake with the web
// client's Origin, and the transport.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "orvalis/transport/tls.h"
#include "orvalis/transport/transport.h"
#include "orvalis/transport/websocket.h"

namespace velmora::transport {

inline constexpr std::chrono::milliseconds kAttemptDelay{250};

// Values that tests replace with their own; the defaults are the service's.
struct ChatEndpoint {
  std::string url;     // the chat endpoint URL
  std::string origin;  // value of the Origin header
  std::string default_host;
  static ChatEndpoint service();
};

// Where a connector goes for an endpoint: the parsed URL, the host (the endpoint's default when the URL has
// none) and the port (443 unless the URL names one).
struct ChatTarget {
  orvalis::transport::WebSocketUrl url;
  std::string host;
  uint16_t port = 443;
};
[[nodiscard]] std::expected<ChatTarget, orvalis::transport::TransportError> resolve_chat_target(
    const ChatEndpoint& endpoint);

// TLS over the connected stream with host as server name, then the opening handshake and the transport.
// label only decorates failures: "to <address>" or "through the proxy".
[[nodiscard]] boost::asio::awaitable<std::expected<orvalis::transport::Connection, orvalis::transport::TransportError>>
websocket_over_stream(orvalis::transport::StreamSocket stream, const orvalis::transport::WebSocketUrl& url,
                      const std::string& host, const std::string& label, orvalis::transport::TlsConnectorSlot& slot,
                      const std::string& origin);

// An address as text and its family.
struct SocketAddress {
  std::string ip;
  uint16_t port = 0;
  bool v6 = false;
  [[nodiscard]] std::string to_string() const;  // IPv6 in brackets, then the port
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// Alternates the families, starting with the family of the first address; each keeps its order.
[[nodiscard]] std::vector<SocketAddress> interleave_address_families(const std::vector<SocketAddress>& addresses);

// The clock of the race; tests drive a virtual one.
class RaceClock {
 public:
  virtual ~RaceClock() = default;
  [[nodiscard]] virtual std::chrono::nanoseconds now() const = 0;
  // Completes at `deadline`; cancellable.
  virtual boost::asio::awaitable<void> sleep_until(std::chrono::nanoseconds deadline) = 0;
};
[[nodiscard]] std::shared_ptr<RaceClock> steady_race_clock();

struct ConnectFailure {
  int kind = 0;  // the error's value, kept from the last failed attempt
  std::string text;
};
using ConnectAttempt =
    std::function<boost::asio::awaitable<std::expected<orvalis::transport::StreamSocket, ConnectFailure>>(
        const SocketAddress&)>;
[[nodiscard]] ConnectAttempt tcp_connect_attempt();

struct RaceWinner {
  orvalis::transport::StreamSocket stream;
  SocketAddress address;
};
[[nodiscard]] boost::asio::awaitable<std::expected<RaceWinner, ConnectFailure>> race_addresses(
    std::vector<SocketAddress> addresses, ConnectAttempt attempt, std::shared_ptr<RaceClock> clock);

class DirectConnector final : public orvalis::transport::TransportFactory {
 public:
  struct Options {
    ChatEndpoint endpoint = ChatEndpoint::service();
    orvalis::transport::TlsConnectorSlot::Builder tls_builder = &orvalis::transport::build_default_tls_config;
    ConnectAttempt attempt = tcp_connect_attempt();
    std::shared_ptr<RaceClock> clock = steady_race_clock();
  };
  explicit DirectConnector(Options options);
  [[nodiscard]] boost::asio::awaitable<
      std::expected<orvalis::transport::Connection, orvalis::transport::TransportError>>
  create() override;
  [[nodiscard]] const orvalis::transport::TlsConnectorSlot& tls_slot() const { return slot_; }

 private:
  Options options_;
  orvalis::transport::TlsConnectorSlot slot_;
};

}  // namespace velmora::transport
