// Starts the test WebSocket servers on free loopback ports and connects to them.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <string>

#include "orvalis/transport/websocket.h"
#include "tests/async_test.h"
#include "velmora_test/servers/process.h"

namespace orvalis::transport::test {

namespace servers = velmora_test::servers;
inline constexpr const char* kPython = "/usr/bin/python3";

struct Server {
  servers::ChildProcess process;
  uint16_t port;
};

// Empty when python3 is missing (the caller skips); fails the test when the server does not come up.
inline std::optional<Server> start_script(const std::string& script, std::vector<std::string> args) {
  if (!servers::executable_exists(kPython)) return std::nullopt;
  const uint16_t port = servers::free_loopback_port();
  std::vector<std::string> argv{kPython, servers::scripts_dir() + "/" + script, std::to_string(port)};
  argv.insert(argv.end(), args.begin(), args.end());
  auto p = servers::ChildProcess::start(argv, "/tmp/velmora-" + script + "-" + std::to_string(port) + ".log");
  EXPECT_TRUE(p.has_value());
  if (!p) return std::nullopt;
  EXPECT_TRUE(servers::wait_for_port(port)) << script << " did not start";
  return Server{std::move(*p), port};
}

// The next event, or nothing when none comes within a generous real-time bound (a hung server).
inline boost::asio::awaitable<std::optional<TransportEvent>> next_event(EventReceiver& events) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer guard(co_await boost::asio::this_coro::executor, std::chrono::seconds(20));
  auto r = co_await (events.receive() || guard.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  if (r.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(r));
}

inline std::string text_of(const zadazi::base::Bytes& b) { return std::string(b.span().begin(), b.span().end()); }

inline zadazi::base::Bytes bytes_of(std::string_view s) { return zadazi::base::Bytes::copy_from(s); }

}  // namespace orvalis::transport::test
