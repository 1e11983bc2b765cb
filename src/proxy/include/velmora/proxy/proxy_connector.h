// The chat connector for networks that need a proxy: each create() connects to the proxy, opens a
// tunnel to the chat endpoint with SOCKS5 (RFC 1928, user and password by RFC 1929) or HTTP CONNECT
// (optional Basic credentials) within 20 seconds, then runs TLS and the opening handshake through it.
// Failure texts show the proxy with its password replaced by "***".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "velmora/proxy/proxy_credentials.h"
#include "velmora/transport/connector.h"

namespace velmora::proxy {

enum class ProxyKind : uint8_t { Http = 0, Socks5 = 1, Socks5h = 2 };

struct ProxySettings {
  std::string host;
  std::string text;  // normalised URL form: scheme, user information, host, port
  std::optional<ProxyCredentials> credentials;
  uint16_t port = 1080;
  ProxyKind kind = ProxyKind::Socks5;
};

inline constexpr std::chrono::seconds kProxySetupTimeout{20};
inline constexpr std::size_t kHttpConnectReplyLimit = 8192;

// The proxy's text as shown to people: its scheme, the decoded user name and "***" where the password was.
[[nodiscard]] std::string proxy_display_url(const ProxySettings& settings);

class ProxyConnector final : public orvalis::transport::TransportFactory {
 public:
  // Completes after the given time; tests hand in a timer they control.
  using SetupTimer = std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds)>;
  struct Options {
    ProxySettings settings;
    transport::ChatEndpoint endpoint = transport::ChatEndpoint::service();
    orvalis::transport::TlsConnectorSlot::Builder tls_builder = &orvalis::transport::build_default_tls_config;
    SetupTimer setup_timer;  // empty: the steady clock
  };
  explicit ProxyConnector(Options options);
  [[nodiscard]] boost::asio::awaitable<
      std::expected<orvalis::transport::Connection, orvalis::transport::TransportError>>
  create() override;

 private:
  Options options_;
  orvalis::transport::TlsConnectorSlot slot_;
};

}  // namespace velmora::proxy
