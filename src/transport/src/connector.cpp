#include "velmora/transport/connector.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <deque>

#include "platform/log/log.h"
#include "zadazi/base/service_values.h"
#include "zadazi/base/try.h"

namespace velmora::transport {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;
using namespace net::experimental::awaitable_operators;
using orvalis::transport::Connection;
using orvalis::transport::StreamSocket;
using orvalis::transport::TlsConnectorSlot;
using orvalis::transport::TransportError;
using orvalis::transport::WebSocketUrl;

namespace {
constexpr std::string_view kLogTarget = "velmora::transport";
}  // namespace

ChatEndpoint ChatEndpoint::service() {
  return {std::string(zadazi::base::service::kChatEndpoint), std::string(zadazi::base::service::kWebOrigin),
          std::string(zadazi::base::service::kWebHost)};
}

net::awaitable<std::expected<Connection, TransportError>> websocket_over_stream(
    StreamSocket stream, const WebSocketUrl& url, const std::string& host, const std::string& label,
    TlsConnectorSlot& slot, const std::string& origin) {
  const auto& connector = slot.get();
  const std::string host_header = url.port_text ? url.host + ":" + *url.port_text : url.host;
  // TLS is applied whatever the scheme says: the chat endpoint is only reached over TLS.
  auto upgraded = co_await orvalis::transport::websocket_over_stream(std::move(stream), url, host, host_header,
                                                                     connector, true, origin);
  if (!upgraded) {
    const auto& e = upgraded.error();
    const bool tls = e.stage == orvalis::transport::UpgradeError::Stage::Tls;
    std::string text = tls ? fmt::format("TLS {} failed: {}", label, e.text)
                           : fmt::format("WebSocket connect {} failed: {}", label, e.text);
    platform::log::warn(kLogTarget, "{}", text);
    co_return std::unexpected(TransportError{std::move(text), e.text});
  }
  co_return std::move(*upgraded);
}

std::string SocketAddress::to_string() const {
  return v6 ? fmt::format("[{}]:{}", ip, port) : fmt::format("{}:{}", ip, port);
}

std::vector<SocketAddress> interleave_address_families(const std::vector<SocketAddress>& addresses) {
  if (addresses.empty()) return {};
  std::deque<SocketAddress> v4, v6;
  for (const auto& a : addresses) (a.v6 ? v6 : v4).push_back(a);
  std::vector<SocketAddress> out;
  bool take_v6 = addresses.front().v6;
  while (!v4.empty() || !v6.empty()) {
    auto& from = take_v6 ? v6 : v4;
    auto& other = take_v6 ? v4 : v6;
    if (from.empty()) {
      out.insert(out.end(), other.begin(), other.end());
      break;
    }
    out.push_back(from.front());
    from.pop_front();
    take_v6 = !take_v6;
  }
  return out;
}

namespace {

class SteadyRaceClock final : public RaceClock {
 public:
  std::chrono::nanoseconds now() const override { return std::chrono::steady_clock::now().time_since_epoch(); }
  net::awaitable<void> sleep_until(std::chrono::nanoseconds deadline) override {
    net::steady_timer timer(co_await net::this_coro::executor,
                            std::chrono::steady_clock::time_point(
                                std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline)));
    co_await timer.async_wait(net::use_awaitable);
  }
};

struct AttemptResult {
  SocketAddress address;
  std::expected<StreamSocket, ConnectFailure> result = std::unexpected(ConnectFailure{});
};
using ResultChannel = net::experimental::concurrent_channel<void(error_code, std::shared_ptr<AttemptResult>)>;

net::awaitable<void> connect_attempt(SocketAddress address, ConnectAttempt attempt,
                                     std::shared_ptr<ResultChannel> results) {
  auto outcome = co_await attempt(address);
  auto r = std::make_shared<AttemptResult>();
  r->address = address;
  r->result = std::move(outcome);
  // The channel has room for every address; when the race is gone the socket closes with r.
  (void)results->try_send(error_code{}, std::move(r));
}

}  // namespace

std::shared_ptr<RaceClock> steady_race_clock() { return std::make_shared<SteadyRaceClock>(); }

ConnectAttempt tcp_connect_attempt() {
  return [](const SocketAddress& a) -> net::awaitable<std::expected<StreamSocket, ConnectFailure>> {
    error_code ec;
    auto ip = net::ip::make_address(a.ip, ec);
    if (ec) co_return std::unexpected(ConnectFailure{ec.value(), ec.message()});
    tcp::socket sock(co_await net::this_coro::executor);
    auto [cec] = co_await sock.async_connect(tcp::endpoint(ip, a.port), net::as_tuple(net::use_awaitable));
    if (cec) co_return std::unexpected(ConnectFailure{cec.value(), cec.message()});
    co_return StreamSocket(sock.release());
  };
}

net::awaitable<std::expected<RaceWinner, ConnectFailure>> race_addresses(std::vector<SocketAddress> addresses,
                                                                         ConnectAttempt attempt,
                                                                         std::shared_ptr<RaceClock> clock) {
  if (addresses.empty()) co_return std::unexpected(ConnectFailure{0, "the host resolved to no address"});
  auto ex = co_await net::this_coro::executor;
  auto results = std::make_shared<ResultChannel>(ex, addresses.size());
  std::deque<SocketAddress> queue(addresses.begin(), addresses.end());
  std::vector<std::shared_ptr<net::cancellation_signal>> tasks;
  auto cancel_all = [&tasks] {
    for (auto& t : tasks) t->emit(net::cancellation_type::terminal);
  };
  auto next_start = clock->now();
  size_t pending = 0;
  bool exhausted = false;
  std::vector<std::string> failures;
  int last_kind = 0;
  std::optional<RaceWinner> winner;

  for (;;) {
    if (!exhausted && clock->now() >= next_start) {
      if (!queue.empty()) {
        SocketAddress next = queue.front();
        queue.pop_front();
        ++pending;
        next_start = clock->now() + kAttemptDelay;
        auto signal = std::make_shared<net::cancellation_signal>();
        tasks.push_back(signal);
        // The completion handler keeps the signal alive until the task has ended.
        net::co_spawn(ex, connect_attempt(std::move(next), attempt, results),
                      net::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));
        continue;
      }
      exhausted = true;
    }
    if (pending > 0) {
      std::shared_ptr<AttemptResult> got;
      if (exhausted) {
        auto [ec, r] = co_await results->async_receive(net::as_tuple(net::use_awaitable));
        if (ec) break;
        got = std::move(r);
      } else {
        auto either =
            co_await (results->async_receive(net::as_tuple(net::use_awaitable)) || clock->sleep_until(next_start));
        if (either.index() == 1) continue;  // time to start the next address
        auto [ec, r] = std::get<0>(std::move(either));
        if (ec) break;
        got = std::move(r);
      }
      if (got->result) {
        platform::log::debug(kLogTarget, "connected to {}", got->address.to_string());
        winner = RaceWinner{std::move(*got->result), got->address};
        break;
      }
      platform::log::info(kLogTarget, "could not connect to {}: {}", got->address.to_string(),
                          got->result.error().text);
      failures.push_back(fmt::format("{}: {}", got->address.to_string(), got->result.error().text));
      last_kind = got->result.error().kind;
      --pending;
      next_start = clock->now();
      continue;
    }
    if (exhausted) break;
    next_start = clock->now();
  }
  cancel_all();
  if (winner) co_return std::move(*winner);
  co_return std::unexpected(
      ConnectFailure{last_kind, fmt::format("no address answered: {}", fmt::join(failures, "; "))});
}

std::expected<ChatTarget, TransportError> resolve_chat_target(const ChatEndpoint& endpoint) {
  auto url = orvalis::transport::parse_websocket_url(endpoint.url);
  if (!url) return std::unexpected(TransportError{url.error(), url.error()});
  ChatTarget target{*url, url->bare_host(), 443};
  if (target.host.empty()) target.host = endpoint.default_host;
  if (url->port_text) {
    unsigned value = 0;
    const auto& p = *url->port_text;
    auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
    if (p.empty() || ec != std::errc() || ptr != p.data() + p.size() || value > 65535)
      return std::unexpected(TransportError{"invalid port number", {}});
    target.port = static_cast<uint16_t>(value);
  }
  return target;
}

DirectConnector::DirectConnector(Options options) : options_(std::move(options)), slot_(options_.tls_builder) {}

net::awaitable<std::expected<Connection, TransportError>> DirectConnector::create() {
  CO_TRY_ASSIGN(target, resolve_chat_target(options_.endpoint));
  const auto& url = target.url;
  const std::string& host = target.host;
  const uint16_t port = target.port;

  tcp::resolver resolver(co_await net::this_coro::executor);
  const std::string service = std::to_string(port);
  auto [rec, found] = co_await resolver.async_resolve(host, service, net::as_tuple(net::use_awaitable));
  if (rec)
    co_return std::unexpected(
        TransportError{fmt::format("Could not resolve {}: {}", host, rec.message()), rec.message()});
  std::vector<SocketAddress> addresses;
  for (const auto& entry : found) {
    const auto ep = entry.endpoint();
    addresses.push_back({ep.address().to_string(), ep.port(), ep.address().is_v6()});
  }
  if (addresses.empty()) co_return std::unexpected(TransportError{fmt::format("{} resolved to no address", host), {}});

  auto ordered = interleave_address_families(addresses);
  auto won = co_await race_addresses(std::move(ordered), options_.attempt, options_.clock);
  if (!won)
    co_return std::unexpected(
        TransportError{fmt::format("Could not reach {}: {}", host, won.error().text), won.error().text});
  const std::string label = "to " + won->address.to_string();
  auto connected =
      co_await websocket_over_stream(std::move(won->stream), url, host, label, slot_, options_.endpoint.origin);
  co_return connected;
}

}  // namespace velmora::transport
