#include "tests/test_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "orvalis/transport/socket_adapter.h"
#include "orvalis/transport/websocket.h"
#include "zadazi/base/service_values.h"
#include "zadazi/binary/decoder.h"
#include "zadazi/binary/encoder.h"
#include "zadazi/binary/stream.h"
#include "zadazi/noise/framing.h"
#include "zadazi/noise/handshake.h"
#include "zadazi/socket/noise_socket.h"

namespace velmora_test::chat_server::test {

namespace net = boost::asio;
namespace noise = zadazi::noise;
namespace tr = orvalis::transport;
using Clock = std::chrono::steady_clock;

std::string kind_name(ClientFailure::Kind kind) {
  switch (kind) {
    case ClientFailure::Kind::Connect:
      return "connect";
    case ClientFailure::Kind::Timeout:
      return "timeout";
    case ClientFailure::Kind::Disconnected:
      return "disconnected";
    case ClientFailure::Kind::StreamClosed:
      return "stream closed";
    case ClientFailure::Kind::Handshake:
      return "handshake";
    case ClientFailure::Kind::Decrypt:
      return "decrypt";
    case ClientFailure::Kind::Decode:
      return "decode";
    case ClientFailure::Kind::Send:
      return "send";
  }
  return "?";
}

// Events move from the transport's receiver to this channel through one task that never stops waiting:
// the tests' timed waits then cancel receives on this channel, never on the transport's own.
using EventQueue =
    net::experimental::concurrent_channel<void(boost::system::error_code, std::optional<tr::TransportEvent>)>;

struct TestClient::State {
  std::shared_ptr<zadazi::runtime::Runtime> runtime;
  tr::Connection conn;
  std::shared_ptr<EventQueue> events;
  noise::FrameBuffer buffer;
  std::shared_ptr<zadazi::socket::NoiseSocket> socket;
  Resumed resumed = Resumed::No;
  std::optional<noise::VerifiedServerCert> cert;
};

namespace {

ClientFailure failure(ClientFailure::Kind k, std::string text) { return ClientFailure{k, std::move(text), {}, {}, {}}; }

ClientFailure handshake_failure(noise::HandshakeError e) {
  ClientFailure f = failure(ClientFailure::Kind::Handshake, e.message());
  f.handshake = std::move(e);
  return f;
}

Task<void> pump(tr::EventReceiver receiver, std::shared_ptr<EventQueue> queue) {
  while (true) {
    auto ev = co_await receiver.receive();
    const bool end = !ev;
    auto [ec] =
        co_await queue->async_send(boost::system::error_code{}, std::move(ev), net::as_tuple(net::use_awaitable));
    if (end || ec) co_return;
  }
}

// The next transport event (none: the stream ended), or nothing when `until` passes first.
Task<std::optional<std::optional<tr::TransportEvent>>> next_event(EventQueue& events, Clock::time_point until) {
  using namespace net::experimental::awaitable_operators;
  net::steady_timer guard(co_await net::this_coro::executor, until);
  auto r = co_await (events.async_receive(net::as_tuple(net::use_awaitable)) ||
                     guard.async_wait(net::as_tuple(net::use_awaitable)));
  if (r.index() == 1) co_return std::nullopt;
  auto [ec, ev] = std::get<0>(std::move(r));
  if (ec) co_return std::optional<tr::TransportEvent>();
  co_return std::move(ev);
}

// The next complete frame, fed by the transport's events.
Task<std::expected<zadazi::base::Bytes, ClientFailure>> next_frame(TestClient::State& s, Clock::time_point until) {
  while (true) {
    if (auto f = noise::read_noise_frame(s.buffer)) co_return std::move(*f);
    auto ev = co_await next_event(*s.events, until);
    if (!ev) co_return std::unexpected(failure(ClientFailure::Kind::Timeout, "no frame in time"));
    if (!*ev) co_return std::unexpected(failure(ClientFailure::Kind::StreamClosed, "event stream closed"));
    if (auto* d = std::get_if<tr::DataReceived>(&**ev)) {
      s.buffer.append(d->data);
    } else if (auto* x = std::get_if<tr::Disconnected>(&**ev)) {
      ClientFailure f = failure(ClientFailure::Kind::Disconnected, x->reason.display());
      f.reason = x->reason;
      co_return std::unexpected(std::move(f));
    }
  }
}

Task<std::expected<void, ClientFailure>> send_raw(TestClient::State& s, std::vector<std::uint8_t> bytes) {
  auto r = co_await s.conn.transport->send(zadazi::base::Bytes::from_vector(std::move(bytes)));
  if (!r) co_return std::unexpected(failure(ClientFailure::Kind::Send, r.error().text));
  co_return std::expected<void, ClientFailure>{};
}

struct Ciphers {
  std::optional<noise::GcmCipher> write;
  std::optional<noise::GcmCipher> read;
};

// The end of XX and of XXfallback: the client finish out, then the outcome with its chain.
template <class FullHandshake>
Task<std::expected<void, ClientFailure>> finish_full(
    TestClient::State& s, FullHandshake hs, std::expected<std::vector<std::uint8_t>, noise::HandshakeError> msg,
    Ciphers& out) {
  if (!msg) co_return std::unexpected(handshake_failure(msg.error()));
  if (auto r = co_await send_raw(s, *noise::encode_noise_frame(*msg)); !r) co_return std::unexpected(r.error());
  auto done = std::move(hs).finish();
  if (!done) co_return std::unexpected(handshake_failure(done.error()));
  s.cert = done->server_cert;
  out.write.emplace(std::move(done->write));
  out.read.emplace(std::move(done->read));
  co_return std::expected<void, ClientFailure>{};
}

}  // namespace

Task<std::expected<std::unique_ptr<TestClient>, ClientFailure>> TestClient::connect(
    std::shared_ptr<zadazi::runtime::Runtime> runtime, ClientSetup setup) {
  const auto until = [&] { return Clock::now() + setup.limit; };
  // Without a test root the URL is ws://; a plain connector spares building the built-in roots per dial.
  tr::WebSocketConnector connector = tr::PlainConnector{};
  if (setup.ca_pem) connector = tr::TlsConnector{tr::build_tls_config_with_roots({*setup.ca_pem})};
  tr::WebSocketTransportFactory factory(
      {setup.url, std::string(zadazi::base::service::kWebOrigin), std::move(connector), nullptr});
  auto conn = co_await factory.create();
  if (!conn)
    co_return std::unexpected(failure(ClientFailure::Kind::Connect, conn.error().text + ": " + conn.error().cause));
  auto state = std::make_unique<State>();
  state->runtime = runtime;
  state->conn = std::move(*conn);
  state->events = std::make_shared<EventQueue>(runtime->executor(), 1024);
  runtime->spawn_detached(pump(std::move(state->conn.events), state->events));
  State& s = *state;

  const std::span<const std::uint8_t> prologue(noise::kConnectionHeader);
  std::optional<std::span<const std::uint8_t>> routing;
  if (setup.routing_info) routing = std::span<const std::uint8_t>(*setup.routing_info);
  const auto header = noise::build_connection_header(routing);
  auto send_hello = [&](const std::vector<std::uint8_t>& hello) {
    return send_raw(s, *noise::encode_noise_frame(hello, std::span<const std::uint8_t>(header.bytes)));
  };

  Ciphers ciphers;
  if (!setup.cached) {
    auto hs = noise::XxHandshake::create(setup.noise_key, setup.payload, prologue, setup.trust);
    if (auto r = co_await send_hello(hs.write_client_hello()); !r) co_return std::unexpected(r.error());
    auto reply = co_await next_frame(s, until());
    if (!reply) co_return std::unexpected(reply.error());
    auto finish = hs.read_server_hello(reply->span());
    if (auto r = co_await finish_full(s, std::move(hs), std::move(finish), ciphers); !r)
      co_return std::unexpected(r.error());
  } else {
    auto ik = noise::IkHandshake::create(setup.noise_key, setup.cached->leaf_key, setup.payload, prologue);
    auto hello = ik.write_client_hello();
    if (!hello) co_return std::unexpected(handshake_failure(hello.error()));
    if (auto r = co_await send_hello(*hello); !r) co_return std::unexpected(r.error());
    auto reply = co_await next_frame(s, until());
    if (!reply) co_return std::unexpected(reply.error());
    auto answer = std::move(ik).read_server_hello(reply->span());
    if (!answer) co_return std::unexpected(handshake_failure(answer.error()));
    if (auto* done = std::get_if<noise::IkComplete>(&*answer)) {
      s.resumed = Resumed::Ik;
      ciphers.write.emplace(std::move(done->write));
      ciphers.read.emplace(std::move(done->read));
    } else {
      s.resumed = Resumed::Fallback;
      auto fb =
          noise::XxFallbackHandshake::create(std::get<noise::IkFallback>(std::move(*answer)), prologue, setup.trust);
      auto finish = fb.read_server_hello();
      if (auto r = co_await finish_full(s, std::move(fb), std::move(finish), ciphers); !r)
        co_return std::unexpected(r.error());
    }
  }
  s.socket = zadazi::socket::NoiseSocket::create(runtime, tr::socket_transport(s.conn.transport),
                                                 std::move(*ciphers.write), std::move(*ciphers.read));
  co_return std::unique_ptr<TestClient>(new TestClient(std::move(state)));
}

TestClient::TestClient(std::unique_ptr<State> state) : state_(std::move(state)) {}
TestClient::~TestClient() = default;

Resumed TestClient::resumed() const { return state_->resumed; }
const std::optional<noise::VerifiedServerCert>& TestClient::server_cert() const { return state_->cert; }

Task<std::expected<void, ClientFailure>> TestClient::send(const zadazi::binary::Node& node) {
  auto bytes = zadazi::binary::marshal_node(node);
  if (!bytes) co_return std::unexpected(failure(ClientFailure::Kind::Send, bytes.error().message()));
  auto c = co_await state_->socket->send_frame(zadazi::base::Bytes::from_vector(std::move(*bytes)));
  if (!c) co_return std::unexpected(failure(ClientFailure::Kind::Send, c.error().message()));
  auto r = co_await zadazi::socket::NoiseSocket::await_send_result(std::move(*c));
  if (!r)
    co_return std::unexpected(failure(ClientFailure::Kind::Send, r.error().message() + ": " + r.error().detail()));
  co_return std::expected<void, ClientFailure>{};
}

Task<std::expected<zadazi::binary::Node, ClientFailure>> TestClient::receive(std::chrono::milliseconds limit) {
  auto frame = co_await next_frame(*state_, Clock::now() + limit);
  if (!frame) co_return std::unexpected(frame.error());
  auto plain = state_->socket->decrypt_frame(std::move(*frame));
  if (!plain) co_return std::unexpected(failure(ClientFailure::Kind::Decrypt, plain.error().message()));
  auto body = zadazi::binary::unpack_frame(*plain);
  auto decode_failure = [](zadazi::binary::BinaryError e) {
    ClientFailure f = failure(ClientFailure::Kind::Decode, e.message());
    f.decode = std::move(e);
    return f;
  };
  if (!body) co_return std::unexpected(decode_failure(body.error()));
  auto node = zadazi::binary::unmarshal_node(body->span());
  if (!node) co_return std::unexpected(decode_failure(node.error()));
  co_return node->to_owned();
}

Task<void> TestClient::close() { co_await state_->conn.transport->disconnect(); }

}  // namespace velmora_test::chat_server::test
