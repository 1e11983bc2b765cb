// The Noise socket writing through a real WebSocket: the echo server returns each batch, and the frames
// read back through the frame buffer open with the write key.
#include <gtest/gtest.h>
#include <zadazi/runtime/asio_runtime.h>

#include "orvalis/transport/socket_adapter.h"
#include "tests/ws_fixture.h"
#include "zadazi/noise/framing.h"

namespace orvalis::transport {
namespace {

namespace net = boost::asio;

TEST(SocketOverWebSocketTest, FramesComeBackThroughTheEchoServer) {
  auto server = test::start_script("ws_server.py", {});
  if (!server) GTEST_SKIP() << "/usr/bin/python3 is missing";
  auto rt = zadazi::runtime::AsioRuntime::start({.worker_threads = 2, .blocking_threads = 1});
  ASSERT_TRUE(rt.has_value());
  std::array<uint8_t, 32> key;
  key.fill(0x33);
  auto run = [](std::shared_ptr<zadazi::runtime::Runtime> rt, uint16_t port,
                std::array<uint8_t, 32> key) -> net::awaitable<int> {
    WebSocketTransportFactory factory(
        {"ws://127.0.0.1:" + std::to_string(port) + "/ws/chat", std::nullopt, std::nullopt, nullptr});
    auto conn = co_await factory.create();
    if (!conn) co_return -1;
    (void)co_await conn->events.receive();  // Connected
    auto socket = zadazi::socket::NoiseSocket::create(rt, socket_transport(conn->transport),
                                                      zadazi::noise::GcmCipher(key), zadazi::noise::GcmCipher(key));
    // The echo server answers messages that start with "echo:"; each frame's plaintext makes the
    // batch start with its length bytes instead, so every message is echoed by the default branch.
    std::vector<zadazi::socket::Completion> done;
    for (int i = 0; i < 40; ++i) {
      auto c = co_await socket->send_frame(
          zadazi::base::Bytes::from_vector(std::vector<uint8_t>(100 + i, static_cast<uint8_t>(i))));
      if (c) done.push_back(std::move(*c));
    }
    for (auto& c : done)
      if (!(co_await zadazi::socket::NoiseSocket::await_send_result(std::move(c)))) co_return -2;
    zadazi::noise::FrameBuffer buffer;
    zadazi::noise::GcmCipher opener(key);
    int opened = 0;
    uint32_t counter = 0;
    while (opened < 40) {
      auto ev = co_await test::next_event(conn->events);
      if (!ev || !std::holds_alternative<DataReceived>(*ev)) break;
      buffer.push(std::get<DataReceived>(*ev).data);
      while (auto f = zadazi::noise::read_noise_frame(buffer)) {
        auto plain = opener.open(counter++, {}, f->span());
        if (!plain || plain->size() != static_cast<size_t>(100 + opened)) co_return -3;
        ++opened;
      }
    }
    co_await conn->transport->disconnect();
    co_return opened;
  };
  auto opened = (*rt)->block_on(run(*rt, server->port, key));
  EXPECT_EQ(opened, 40);
  (*rt)->shutdown();
}

}  // namespace
}  // namespace orvalis::transport
