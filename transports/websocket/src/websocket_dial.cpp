// The protocol client's default dial. URL handling follows the rules the client relies on: with a
// stream dialer the factory works out host and port itself, otherwise it resolves and tries each resolved
// address in order until one connects (the first is often an IPv6 address that has no route).
#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>

#include "internal/connect_in_order.h"
#include "orvalis/transport/websocket.h"
#include "zadazi/base/service_values.h"
#include "zadazi/base/try.h"
#include "zadazi/binary/jid.h"

namespace orvalis::transport {

namespace net = boost::asio;
using tcp = net::ip::tcp;

std::string WebSocketUrl::bare_host() const {
  size_t b = 0, e = host.size();
  while (b < e && host[b] == '[') ++b;
  while (e > b && host[e - 1] == ']') --e;
  return host.substr(b, e - b);
}

std::string WebSocketUrl::target() const { return query ? path + "?" + *query : path; }

std::expected<WebSocketUrl, std::string> parse_websocket_url(std::string_view text) {
  WebSocketUrl url;
  const size_t colon = text.find(':');
  if (text.empty() || colon == std::string_view::npos || colon == 0)
    return std::unexpected("relative URL without a base");
  for (size_t i = 0; i < colon; ++i) {
    const char c = text[i];
    const bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
                    (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::unexpected("invalid scheme");
  }
  for (char c : text)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return std::unexpected("invalid character in URL");
  url.scheme = std::string(text.substr(0, colon));
  for (auto& c : url.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view rest = text.substr(colon + 1);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const size_t end = rest.find_first_of("/?#");
    url.has_authority = true;
    url.authority = std::string(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    std::string_view hostport = url.authority;
    if (auto at = hostport.rfind('@'); at != std::string_view::npos) hostport.remove_prefix(at + 1);
    if (hostport.starts_with("[")) {
      const size_t close = hostport.find(']');
      if (close == std::string_view::npos) return std::unexpected("invalid IPv6 address");
      url.host = std::string(hostport.substr(0, close + 1));
      hostport.remove_prefix(close + 1);
    } else {
      const size_t c = hostport.find(':');
      url.host = std::string(hostport.substr(0, c));
      hostport = c == std::string_view::npos ? std::string_view() : hostport.substr(c);
    }
    if (!hostport.empty()) {
      if (hostport[0] != ':') return std::unexpected("invalid port");
      url.port_text = std::string(hostport.substr(1));
    }
  }
  const size_t hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  const size_t q = rest.find('?');
  url.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) url.query = std::string(rest.substr(q + 1));
  if (url.path.empty()) url.path = "/";
  return url;
}

std::shared_ptr<WebSocketTransportFactory> WebSocketTransportFactory::with_defaults() {
  Options o;
  o.url = std::string(zadazi::base::service::kChatEndpoint);
  o.origin = std::string(zadazi::base::service::kWebOrigin);
  return std::make_shared<WebSocketTransportFactory>(std::move(o));
}

namespace {

TransportError err(std::string text, std::string cause = {}) {
  return TransportError{std::move(text), std::move(cause)};
}

TransportError connect_failed(const std::string& why) {
  return err(fmt::format("WebSocket connect failed: {}", why), why);
}

bool valid_header_value(const std::string& v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != 0x09) || c == 0x7F) return false;
  return true;
}

struct HostPort {
  std::string host;
  uint16_t port;
};

std::expected<HostPort, TransportError> host_and_port(const WebSocketUrl& url) {
  if (!url.has_authority) return std::unexpected(err("client DNS lookup failed"));
  std::string host = url.bare_host();
  if (host.empty()) return std::unexpected(err("client DNS lookup failed"));
  uint16_t port;
  if (url.scheme == "wss") {
    port = 443;
  } else if (url.scheme == "ws") {
    port = 80;
  } else {
    return std::unexpected(err("unsupported or no URI scheme used"));
  }
  if (url.port_text) {
    const std::string& p = *url.port_text;
    for (char c : p)
      if (c < '0' || c > '9') return std::unexpected(err("Invalid URL port"));
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
    using zadazi::binary::IntErrorKind;
    if (p.empty()) {
      return std::unexpected(
          err("Invalid URL port", std::string(zadazi::binary::int_error_message(IntErrorKind::Empty))));
    }
    if (ec != std::errc() || ptr != p.data() + p.size() || value > 65535)
      return std::unexpected(
          err("Invalid URL port", std::string(zadazi::binary::int_error_message(IntErrorKind::PosOverflow))));
    port = static_cast<uint16_t>(value);
  }
  return HostPort{std::move(host), port};
}

}  // namespace

net::awaitable<std::expected<Connection, TransportError>> WebSocketTransportFactory::create() {
  auto parsed = parse_websocket_url(options_.url);
  if (!parsed) co_return std::unexpected(err("Failed to parse URL", parsed.error()));
  const WebSocketUrl& url = *parsed;

  std::optional<HostPort> dial_target;
  if (options_.stream_dialer) {
    CO_TRY_ASSIGN(hp, host_and_port(url));
    dial_target = std::move(hp);
  }
  const WebSocketConnector& connector = options_.tls_connector ? *options_.tls_connector : default_tls_connector_.get();
  const bool tls_wanted = url.scheme == "wss";
  if (options_.origin && !valid_header_value(*options_.origin))
    co_return std::unexpected(
        err(fmt::format("Invalid Origin {}: {}", *options_.origin, "failed to parse header value")));
  const std::string host_header = url.port_text ? url.host + ":" + *url.port_text : url.host;

  StreamSocket stream;
  std::string tls_host;
  if (dial_target) {
    auto dialed = co_await options_.stream_dialer->dial(dial_target->host, dial_target->port);
    if (!dialed) co_return std::unexpected(err("Stream dial failed", dialed.error().text));
    stream = std::move(*dialed);
    tls_host = dial_target->host;
  } else {
    if (!url.has_authority || url.bare_host().empty())
      co_return std::unexpected(connect_failed("client DNS lookup failed"));
    if (url.scheme != "wss" && url.scheme != "ws")
      co_return std::unexpected(connect_failed("unsupported or no URI scheme used"));
    uint16_t port = url.scheme == "wss" ? 443 : 80;
    if (url.port_text) {
      unsigned value = 0;
      auto [ptr, ec] = std::from_chars(url.port_text->data(), url.port_text->data() + url.port_text->size(), value);
      if (ec != std::errc() || ptr != url.port_text->data() + url.port_text->size() || value > 65535)
        co_return std::unexpected(connect_failed("invalid port"));
      port = static_cast<uint16_t>(value);
    }
    tls_host = url.bare_host();
    auto ex = co_await net::this_coro::executor;
    tcp::resolver resolver(ex);
    auto [rec, results] =
        co_await resolver.async_resolve(tls_host, std::to_string(port), net::as_tuple(net::use_awaitable));
    if (rec || results.empty()) co_return std::unexpected(connect_failed("client DNS lookup failed"));
    tcp::socket sock(ex);
    std::vector<tcp::endpoint> endpoints;
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    if (auto cec = co_await transport_internal::connect_in_order(sock, endpoints))
      co_return std::unexpected(connect_failed(cec.message()));
    stream = StreamSocket(sock.release());
  }
  auto upgraded = co_await websocket_over_stream(std::move(stream), url, tls_host, host_header, connector, tls_wanted,
                                                 options_.origin);
  if (!upgraded) co_return std::unexpected(connect_failed(upgraded.error().text));
  co_return std::move(*upgraded);
}

}  // namespace orvalis::transport

namespace orvalis::transport_internal {

namespace net = boost::asio;
using tcp = net::ip::tcp;

net::awaitable<boost::system::error_code> connect_in_order(tcp::socket& socket,
                                                           const std::vector<tcp::endpoint>& endpoints) {
  boost::system::error_code last = net::error::host_not_found;
  for (const auto& endpoint : endpoints) {
    boost::system::error_code ignored;
    socket.close(ignored);
    auto [ec] = co_await socket.async_connect(endpoint, net::as_tuple(net::use_awaitable));
    if (!ec) co_return ec;
    last = ec;
  }
  boost::system::error_code ignored;
  socket.close(ignored);
  co_return last;
}

}  // namespace orvalis::transport_internal
