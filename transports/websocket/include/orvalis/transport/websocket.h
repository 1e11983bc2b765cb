// The WebSocket transport and the protocol client's default dial. The transport turns an open WebSocket
// into the contract of transport.h; the dial opens one per create() (directly or over a dialed stream),
// runs TLS for "wss" and the RFC 6455 opening handshake with an optional Origin header.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "orvalis/transport/tls.h"
#include "orvalis/transport/transport.h"

namespace orvalis::transport {

inline constexpr std::size_t kPayloadCopyThreshold = 1024;
inline constexpr std::size_t kOutgoingFrameSize = 4194304;
inline constexpr std::size_t kMaxIncomingPayload = 67108864;

// A parsed ws/wss URL.
struct WebSocketUrl {
  std::string scheme;
  bool has_authority = false;
  std::string authority;  // as written, with any user information
  std::string host;       // as written (IPv6 literals keep their brackets)
  std::optional<std::string> port_text;
  std::string path;  // "/" when empty
  std::optional<std::string> query;
  [[nodiscard]] std::string bare_host() const;  // without IPv6 brackets
  [[nodiscard]] std::string target() const;     // path and query
};

[[nodiscard]] std::expected<WebSocketUrl, std::string> parse_websocket_url(std::string_view text);

// An owned, connected stream socket handed between layers as its descriptor.
class StreamSocket {
 public:
  StreamSocket() = default;
  explicit StreamSocket(int fd) : fd_(fd) {}
  StreamSocket(StreamSocket&& o) noexcept : fd_(o.release()) {}
  StreamSocket& operator=(StreamSocket&& o) noexcept;
  ~StreamSocket();
  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_ = -1;
};

class StreamDialer {
 public:
  virtual ~StreamDialer() = default;
  // host is bare (IPv6 literals without brackets).
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<StreamSocket, TransportError>> dial(std::string host,
                                                                                                 uint16_t port) = 0;
};

// Where the opening handshake failed.
struct UpgradeError {
  enum class Stage { Tls, WebSocket };
  Stage stage = Stage::WebSocket;
  std::string text;
};

// TLS (when a Tls connector is given and tls_wanted) and the WebSocket opening handshake over a connected
// stream, then the transport. host is the bare host used as TLS server name; host_header the Host value.
[[nodiscard]] boost::asio::awaitable<std::expected<Connection, UpgradeError>> websocket_over_stream(
    StreamSocket stream, const WebSocketUrl& url, std::string host, std::string host_header,
    const WebSocketConnector& connector, bool tls_wanted, std::optional<std::string> origin);

class WebSocketTransportFactory final : public TransportFactory {
 public:
  struct Options {
    std::string url;
    std::optional<std::string> origin;
    std::optional<WebSocketConnector> tls_connector;
    std::shared_ptr<StreamDialer> stream_dialer;
  };
  explicit WebSocketTransportFactory(Options options) : options_(std::move(options)) {}
  // The service's chat endpoint with its web origin.
  [[nodiscard]] static std::shared_ptr<WebSocketTransportFactory> with_defaults();

  [[nodiscard]] boost::asio::awaitable<std::expected<Connection, TransportError>> create() override;
  [[nodiscard]] const TlsConnectorSlot& default_tls_slot() const { return default_tls_connector_; }

 private:
  Options options_;
  TlsConnectorSlot default_tls_connector_;
};

}  // namespace orvalis::transport
