#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/handshakes.h"
#include "zadazi/base/try.h"

namespace velmora::proxy_internal {

namespace net = boost::asio;
using tcp = net::ip::tcp;

net::awaitable<std::expected<int, std::string>> open_tunnel(proxy::ProxySettings settings, std::string host,
                                                            uint16_t port) {
  auto ex = co_await net::this_coro::executor;
  tcp::resolver resolver(ex);
  const std::string service = std::to_string(settings.port);
  auto [rec, found] = co_await resolver.async_resolve(settings.host, service, net::as_tuple(net::use_awaitable));
  if (rec) co_return std::unexpected(rec.message());
  tcp::socket sock(ex);
  std::string last = "could not resolve to any address";
  bool connected = false;
  for (const auto& entry : found) {
    boost::system::error_code ignored;
    sock.close(ignored);
    auto [cec] = co_await sock.async_connect(entry.endpoint(), net::as_tuple(net::use_awaitable));
    if (!cec) {
      connected = true;
      break;
    }
    last = cec.message();
  }
  if (!connected) co_return std::unexpected(last);
  boost::system::error_code nec;
  sock.set_option(tcp::no_delay(true), nec);
  if (nec) co_return std::unexpected(nec.message());
  // Two statements, not a conditional: g++ 12 miscompiles co_await inside ?:.
  std::expected<void, std::string> shaken;
  if (settings.kind == proxy::ProxyKind::Http) {
    shaken = co_await http_connect_handshake(sock, settings, host, port);
  } else {
    shaken = co_await socks5_handshake(sock, settings, host, port);
  }
  CO_TRY(shaken);
  co_return sock.release();
}

}  // namespace velmora::proxy_internal
