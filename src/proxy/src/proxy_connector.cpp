#include "velmora/proxy/proxy_connector.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/handshakes.h"
#include "zadazi/base/try.h"

namespace velmora::proxy {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace net::experimental::awaitable_operators;
using orvalis::transport::Connection;
using orvalis::transport::TransportError;

std::string proxy_display_url(const ProxySettings& settings) {
  if (!settings.credentials) return settings.text;
  // Everything up to the last "@" is user information: a password is never shown, even one holding an "@".
  const size_t at = settings.text.rfind('@');
  if (at == std::string::npos) return settings.text;
  const size_t scheme_end = settings.text.find("://");
  std::string scheme = scheme_end == std::string::npos ? std::string() : settings.text.substr(0, scheme_end);
  if (scheme.empty()) scheme = "http";
  return scheme + "://" + settings.credentials->user + ":***" + settings.text.substr(at);
}

namespace {

net::awaitable<void> steady_sleep(std::chrono::nanoseconds d) {
  net::steady_timer timer(co_await net::this_coro::executor, d);
  co_await timer.async_wait(net::use_awaitable);
}

}  // namespace

ProxyConnector::ProxyConnector(Options options) : options_(std::move(options)), slot_(options_.tls_builder) {
  if (!options_.setup_timer) options_.setup_timer = &steady_sleep;
}

net::awaitable<std::expected<Connection, TransportError>> ProxyConnector::create() {
  auto target = resolve_chat_target(options_.endpoint);
  if (!target) co_return std::unexpected(std::move(target.error()));
  const auto& url = target->url;
  const std::string& host = target->host;
  const uint16_t port = target->port;
  const std::string display = proxy_display_url(options_.settings);

  // The limit covers resolving, connecting and the tunnel handshake; the loser of the race is cancelled
  // and its socket closed.
  auto raced =
      co_await (proxy_internal::open_tunnel(options_.settings, host, port) || options_.setup_timer(kProxySetupTimeout));
  if (raced.index() == 1)
    co_return std::unexpected(TransportError{fmt::format("The proxy {} did not answer", display), {}});
  auto tunnel = std::get<0>(std::move(raced));
  if (!tunnel)
    co_return std::unexpected(TransportError{fmt::format("Proxy {}: {}", display, tunnel.error()), tunnel.error()});

  const std::string label = "through the proxy";
  orvalis::transport::StreamSocket stream(*tunnel);
  auto connected =
      co_await transport::websocket_over_stream(std::move(stream), url, host, label, slot_, options_.endpoint.origin);
  co_return connected;
}

}  // namespace velmora::proxy
