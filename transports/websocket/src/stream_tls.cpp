// TLS over the TCP socket below the WebSocket.
#include <openssl/err.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "internal/byte_stream.h"
#include "internal/tls_impl.h"

namespace orvalis::transport_internal {
namespace {

using transport::UpgradeError;

class TlsStream final : public transport::StreamKind<net::ssl::stream<net::ip::tcp::socket>, LowerStream> {
 public:
  TlsStream(net::ip::tcp::socket socket, net::ssl::context& ctx) : StreamKind(std::move(socket), ctx) {}
  net::ssl::stream<net::ip::tcp::socket>& tls() { return stream_; }
  void teardown(boost::beast::role_type role, Done done) override {
    using boost::beast::async_teardown;
    async_teardown(role, stream_, transport::on_stream(stream_, std::move(done)));
  }
  net::ip::tcp::socket& socket() override { return stream_.next_layer(); }
};

std::string ssl_error_text(const boost::system::error_code& ec) {
  std::string text = ec.message();
  if (ec.category() == net::error::get_ssl_category()) {
    if (auto* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()))) text = reason;
  }
  return text;
}

}  // namespace

net::awaitable<std::expected<std::unique_ptr<LowerStream>, UpgradeError>> make_tls_stream(
    net::ip::tcp::socket socket, const transport::TlsConnector& tls, const std::string& host,
    const std::string& session_key) {
  auto stream = std::make_unique<TlsStream>(std::move(socket), tls.config->impl().ctx);
  if (!tls.config->impl().prepare(stream->tls().native_handle(), host, session_key))
    co_return std::unexpected(UpgradeError{UpgradeError::Stage::Tls, "invalid DNS name"});
  auto [ec] = co_await stream->tls().async_handshake(net::ssl::stream_base::client, net::as_tuple(net::use_awaitable));
  if (ec) co_return std::unexpected(UpgradeError{UpgradeError::Stage::Tls, ssl_error_text(ec)});
  co_return std::unique_ptr<LowerStream>(std::move(stream));
}

}  // namespace orvalis::transport_internal
