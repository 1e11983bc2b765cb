#include "velmora/proxy/http_agent.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

#include "internal/handshakes.h"

namespace velmora::proxy {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace net::experimental::awaitable_operators;

namespace {

net::awaitable<std::expected<int, std::string>> open_direct(std::string host, uint16_t port) {
  auto ex = co_await net::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, found] = co_await resolver.async_resolve(host, std::to_string(port), net::as_tuple(net::use_awaitable));
  if (rec) co_return std::unexpected(rec.message());
  tcp::socket sock(ex);
  std::string last = "could not resolve to any address";
  for (const auto& entry : found) {
    boost::system::error_code ignored;
    sock.close(ignored);
    auto [cec] = co_await sock.async_connect(entry.endpoint(), net::as_tuple(net::use_awaitable));
    if (!cec) co_return sock.release();
    last = cec.message();
  }
  co_return std::unexpected(last);
}

net::awaitable<void> wait(std::chrono::milliseconds limit) {
  net::steady_timer timer(co_await net::this_coro::executor, limit);
  co_await timer.async_wait(net::as_tuple(net::use_awaitable));
}

// Runs the opening on a context of its own, so the caller (a blocking-pool thread) just waits for it; none
// when the limit passed first.
std::optional<std::expected<int, std::string>> run_limited(net::awaitable<std::expected<int, std::string>> open,
                                                           std::chrono::milliseconds limit) {
  net::io_context ioc;
  std::optional<std::expected<int, std::string>> out;
  net::co_spawn(
      ioc,
      [&]() -> net::awaitable<void> {
        auto raced = co_await (std::move(open) || wait(limit));
        if (raced.index() == 0) out = std::get<0>(std::move(raced));
      },
      [](std::exception_ptr) {});
  ioc.run();
  return out;
}

}  // namespace

orvalis::http::StreamOpener http_stream_opener(std::shared_ptr<const ProxySetting> setting, EnvLookup env) {
  return [setting = std::move(setting), env = std::move(env)](
             const std::string& host, std::uint16_t port,
             std::chrono::milliseconds limit) -> std::expected<int, std::string> {
    auto choice = choose_proxy(*setting, host, env);
    if (!choice) return std::unexpected(std::move(choice.error()));
    if (!*choice) {
      auto direct = run_limited(open_direct(host, port), limit);
      if (!direct) return std::unexpected(std::string("the host did not answer in time"));
      return std::move(*direct);
    }
    const auto& settings = **choice;
    const std::string display = proxy_display_url(settings);
    auto tunnel = run_limited(proxy_internal::open_tunnel(settings, host, port), limit);
    if (!tunnel) return std::unexpected(fmt::format("The proxy {} did not answer", display));
    if (!*tunnel) return std::unexpected(fmt::format("Proxy {}: {}", display, tunnel->error()));
    return std::move(*tunnel);
  };
}

std::expected<std::shared_ptr<orvalis::http::BlockingHttpClient>, orvalis::http::HttpError> http_agent(
    std::shared_ptr<zadazi::runtime::Runtime> runtime, std::shared_ptr<const ProxySetting> setting,
    orvalis::http::BlockingHttpOptions options) {
  options.opener = http_stream_opener(std::move(setting));
  return orvalis::http::BlockingHttpClient::create(std::move(runtime), std::move(options));
}

}  // namespace velmora::proxy
