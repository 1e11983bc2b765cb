// The WebSocket channel over Beast, on the erased stream below it: the one place Beast's WebSocket code is
// compiled for the stand-in.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <string>

#include "internal/byte_stream.h"

namespace velmora_test::chat_server_internal {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
constexpr auto kTuple = net::as_tuple(net::use_awaitable);
constexpr std::size_t kMaxMessage = std::size_t{64} << 20;
constexpr auto kHandshakeLimit = std::chrono::seconds(10);

class Channel final : public WsChannel {
 public:
  explicit Channel(std::unique_ptr<ByteStream> stream) : ws_(std::move(stream)) {}

  net::awaitable<std::optional<std::string>> accept(UpgradeInfo& info) override {
    auto& bytes = ws_.next_layer().bytes();
    bytes.expires_after(kHandshakeLimit);
    if (bytes.tls()) {
      auto [ec] = co_await ws_.next_layer().async_handshake(kTuple);
      if (ec) co_return "TLS handshake failed: " + ec.message();
    }
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(ws_.next_layer(), buffer, req, kTuple);
    if (ec) co_return "no upgrade request: " + ec.message();
    info.path = std::string(req.target());
    info.origin = std::string(req[http::field::origin]);
    info.host = std::string(req[http::field::host]);
    if (!websocket::is_upgrade(req)) {
      http::response<http::string_body> res{http::status::bad_request, req.version()};
      res.body() = "a WebSocket upgrade was expected";
      res.prepare_payload();
      (void)co_await http::async_write(ws_.next_layer(), res, kTuple);
      co_return "not a WebSocket upgrade";
    }
    bytes.expires_never();
    // No idle limit and no pings of our own: stalls must be the script's, not the server's.
    ws_.set_option(websocket::stream_base::timeout{kHandshakeLimit, websocket::stream_base::none(), false});
    ws_.read_message_max(kMaxMessage);
    auto [aec] = co_await ws_.async_accept(req, kTuple);
    if (aec) co_return "WebSocket accept failed: " + aec.message();
    ws_.binary(true);
    co_return std::nullopt;
  }

  net::awaitable<ReadResult> read() override {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws_.async_read(buffer, kTuple);
    ReadResult r;
    r.ec = ec;
    if (!ec) {
      const auto* p = static_cast<const std::uint8_t*>(buffer.data().data());
      r.data.assign(p, p + buffer.size());
      r.binary = ws_.got_binary();
    }
    co_return r;
  }

  net::awaitable<boost::system::error_code> write(std::span<const std::uint8_t> data, bool binary) override {
    ws_.binary(binary);
    auto [ec, n] = co_await ws_.async_write(net::buffer(data.data(), data.size()), kTuple);
    co_return ec;
  }

  net::awaitable<boost::system::error_code> close(std::uint16_t code, std::string reason) override {
    auto [ec] =
        co_await ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason), kTuple);
    co_return ec;
  }

  void drop() override { ws_.next_layer().bytes().close(); }

  std::string peer_close() const override {
    const auto& r = ws_.reason();
    if (r.code == websocket::close_code::none) return {};
    std::string out = "code " + std::to_string(static_cast<unsigned>(r.code));
    if (!r.reason.empty()) out += ": " + std::string(r.reason.c_str());
    return out;
  }

 private:
  websocket::stream<ErasedStream> ws_;
};

}  // namespace

std::unique_ptr<WsChannel> make_channel(std::unique_ptr<ByteStream> stream) {
  return std::make_unique<Channel>(std::move(stream));
}

}  // namespace velmora_test::chat_server_internal
