#include "internal/handshakes.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <vector>

#include "zadazi/base/try.h"

namespace velmora::proxy_internal {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using Result = std::expected<void, std::string>;
constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

namespace {

net::awaitable<Result> read_exact(tcp::socket& s, uint8_t* out, size_t n) {
  auto [ec, got] = co_await net::async_read(s, net::buffer(out, n), net::transfer_exactly(n), use_tuple);
  if (ec == net::error::eof || (!ec && got < n)) co_return std::unexpected(std::string("early eof"));
  if (ec) co_return std::unexpected(ec.message());
  co_return Result{};
}

net::awaitable<Result> write_all(tcp::socket& s, const std::vector<uint8_t>& bytes) {
  auto [ec, n] = co_await net::async_write(s, net::buffer(bytes), use_tuple);
  (void)n;
  if (ec) co_return std::unexpected(ec.message());
  co_return Result{};
}

std::string base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

const char* socks_reply_text(uint8_t reply) {
  switch (reply) {
    case 0x01:
      return "The proxy failed";
    case 0x02:
      return "The proxy does not allow this connection";
    case 0x03:
      return "The proxy cannot reach the network";
    case 0x04:
      return "The proxy cannot reach the host";
    case 0x05:
      return "The host refused the proxy's connection";
    case 0x06:
      return "The proxy connection timed out";
    default:
      return "The proxy refused the connection";
  }
}

}  // namespace

net::awaitable<Result> socks5_handshake(tcp::socket& s, const proxy::ProxySettings& settings, const std::string& host,
                                        uint16_t port) {
  const auto& cred = settings.credentials;
  std::vector<uint8_t> greeting =
      cred ? std::vector<uint8_t>{0x05, 0x02, 0x00, 0x02} : std::vector<uint8_t>{0x05, 0x01, 0x00};
  CO_TRY(co_await write_all(s, greeting));
  uint8_t choice[2];
  CO_TRY(co_await read_exact(s, choice, 2));
  if (choice[0] != 0x05) co_return std::unexpected(std::string("The proxy did not answer as a SOCKS5 proxy"));
  if (choice[1] == 0x02) {
    if (!cred) co_return std::unexpected(std::string("The proxy needs a user name and password"));
    if (cred->user.size() >= 256 || cred->password.size() >= 256)
      co_return std::unexpected(std::string("The proxy user name or password is too long"));
    std::vector<uint8_t> auth{0x01, static_cast<uint8_t>(cred->user.size())};
    auth.insert(auth.end(), cred->user.begin(), cred->user.end());
    auth.push_back(static_cast<uint8_t>(cred->password.size()));
    auth.insert(auth.end(), cred->password.begin(), cred->password.end());
    CO_TRY(co_await write_all(s, auth));
    uint8_t status[2];
    CO_TRY(co_await read_exact(s, status, 2));
    if (status[1] != 0x00) co_return std::unexpected(std::string("The proxy rejected the user name or password"));
  } else if (choice[1] != 0x00) {
    co_return std::unexpected(std::string("The proxy offered no usable sign-in method"));
  }

  std::vector<uint8_t> request{0x05, 0x01, 0x00};
  if (settings.kind == proxy::ProxyKind::Socks5h) {
    if (host.size() > 255) co_return std::unexpected(std::string("The host name is too long for SOCKS5"));
    request.push_back(0x03);
    request.push_back(static_cast<uint8_t>(host.size()));
    request.insert(request.end(), host.begin(), host.end());
  } else {
    tcp::resolver resolver(s.get_executor());
    const std::string service = std::to_string(port);
    auto [ec, found] = co_await resolver.async_resolve(host, service, use_tuple);
    if (ec) co_return std::unexpected(ec.message());
    if (found.empty()) co_return std::unexpected(fmt::format("Could not resolve {}", host));
    const auto address = found.begin()->endpoint().address();
    if (address.is_v4()) {
      request.push_back(0x01);
      const auto b = address.to_v4().to_bytes();
      request.insert(request.end(), b.begin(), b.end());
    } else {
      request.push_back(0x04);
      const auto b = address.to_v6().to_bytes();
      request.insert(request.end(), b.begin(), b.end());
    }
  }
  request.push_back(static_cast<uint8_t>(port >> 8));
  request.push_back(static_cast<uint8_t>(port));
  CO_TRY(co_await write_all(s, request));

  uint8_t reply[4];
  CO_TRY(co_await read_exact(s, reply, 4));
  if (reply[0] != 0x05) co_return std::unexpected(std::string("The proxy did not answer as a SOCKS5 proxy"));
  if (reply[1] != 0x00) co_return std::unexpected(std::string(socks_reply_text(reply[1])));
  size_t skip = 0;
  switch (reply[3]) {
    case 0x01:
      skip = 6;
      break;
    case 0x04:
      skip = 18;
      break;
    case 0x03: {
      uint8_t len = 0;
      CO_TRY(co_await read_exact(s, &len, 1));
      skip = size_t{len} + 2;
      break;
    }
    default:
      co_return std::unexpected(std::string("The proxy sent an unknown address type"));
  }
  std::vector<uint8_t> bound(skip);
  CO_TRY(co_await read_exact(s, bound.data(), skip));
  co_return Result{};
}

net::awaitable<Result> http_connect_handshake(tcp::socket& s, const proxy::ProxySettings& settings,
                                              const std::string& host, uint16_t port) {
  const std::string authority =
      host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
  std::string request = fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\n", authority, authority);
  if (settings.credentials)
    request += fmt::format("Proxy-Authorization: Basic {}\r\n",
                           base64(settings.credentials->user + ":" + settings.credentials->password));
  request += "\r\n";
  const std::vector<uint8_t> request_bytes(request.begin(), request.end());
  CO_TRY(co_await write_all(s, request_bytes));

  // One byte at a time, so that nothing after the head (the first TLS bytes) is taken off the socket.
  std::string head;
  head.reserve(256);
  for (;;) {
    uint8_t byte = 0;
    auto [ec, n] = co_await net::async_read(s, net::buffer(&byte, 1), use_tuple);
    if (ec) co_return std::unexpected(ec.message());
    (void)n;
    head.push_back(static_cast<char>(byte));
    if (head.size() >= 4 && head.ends_with("\r\n\r\n")) break;
    if (head.size() > proxy::kHttpConnectReplyLimit - 1)
      co_return std::unexpected(std::string("The proxy sent an oversized reply"));
  }
  std::string_view line(head);
  line = line.substr(0, line.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  auto skip_space = [](std::string_view v) {
    size_t i = 0;
    while (i < v.size() && std::isspace(static_cast<unsigned char>(v[i]))) ++i;
    return v.substr(i);
  };
  line = skip_space(line);
  const size_t first_end = line.find_first_of(" \t\r\n\f\v");
  std::string_view rest = first_end == std::string_view::npos ? std::string_view() : skip_space(line.substr(first_end));
  std::string_view piece = rest.substr(0, rest.find_first_of(" \t\r\n\f\v"));
  if (piece.starts_with('+')) piece.remove_prefix(1);
  uint16_t status = 0;
  auto [ptr, pec] = std::from_chars(piece.data(), piece.data() + piece.size(), status);
  if (piece.empty() || pec != std::errc() || ptr != piece.data() + piece.size())
    co_return std::unexpected(std::string("The proxy did not answer as an HTTP proxy"));
  if (status >= 200 && status <= 299) co_return Result{};
  // Some proxies (tinyproxy among them) answer bad Basic credentials with 401 instead of 407.
  if (status == 407 || status == 401)
    co_return std::unexpected(std::string("The proxy rejected the user name or password"));
  co_return std::unexpected(fmt::format("The proxy refused the tunnel ({})", status));
}

}  // namespace velmora::proxy_internal
