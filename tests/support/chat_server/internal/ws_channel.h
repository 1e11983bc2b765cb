// One accepted WebSocket, plain or over TLS, behind a small interface so that the session code is
// written once. Only the server's own sources include this.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "velmora_test/chat_server/crypto.h"

namespace velmora_test::chat_server_internal {

namespace net = boost::asio;
using chat_server::Bytes;

struct UpgradeInfo {
  std::string path;
  std::string origin;
  std::string host;
};

struct ReadResult {
  boost::system::error_code ec;
  Bytes data;
  bool binary = true;
};

class WsChannel {
 public:
  virtual ~WsChannel() = default;
  // TLS (when used) and the opening handshake; an error text when either fails.
  virtual net::awaitable<std::optional<std::string>> accept(UpgradeInfo& info) = 0;
  virtual net::awaitable<ReadResult> read() = 0;
  virtual net::awaitable<boost::system::error_code> write(std::span<const std::uint8_t> data, bool binary) = 0;
  virtual net::awaitable<boost::system::error_code> close(std::uint16_t code, std::string reason) = 0;
  // Closes the TCP connection at once, without a close message.
  virtual void drop() = 0;
  // The close code and reason the client sent, as text ("code 1000", "code 4000: bye"); empty before.
  [[nodiscard]] virtual std::string peer_close() const = 0;
};

[[nodiscard]] std::unique_ptr<WsChannel> make_plain_channel(net::ip::tcp::socket socket);
[[nodiscard]] std::unique_ptr<WsChannel> make_tls_channel(net::ip::tcp::socket socket, net::ssl::context& tls);

}  // namespace velmora_test::chat_server_internal
