// The client side of the stand-in's tests, wired from the client's own libraries the way the client
// connects: the WebSocket transport, the handshake states, the Noise socket and the stanza codec. Every
// wait is bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvalis/transport/transport.h"
#include "zadazi/binary/error.h"
#include "zadazi/binary/node.h"
#include "zadazi/noise/cert_chain.h"
#include "zadazi/noise/curve.h"
#include "zadazi/noise/errors.h"
#include "zadazi/runtime/runtime.h"

namespace velmora_test::chat_server::test {

using zadazi::runtime::Task;
using Seconds = std::chrono::duration<double>;

struct ClientSetup {
  std::string url;
  std::optional<std::string> ca_pem;  // wss: the only root trusted
  zadazi::noise::KeyPair noise_key = zadazi::noise::KeyPair::generate();
  std::vector<std::uint8_t> payload;
  std::optional<std::vector<std::uint8_t>> routing_info;
  zadazi::noise::CertTrust trust{0};  // callers set the root and the clock
  std::optional<zadazi::noise::VerifiedServerCert> cached;  // present: resume with IK
  std::chrono::milliseconds limit{5000};                    // for each wait
};

struct ClientFailure {
  enum class Kind { Connect, Timeout, Disconnected, StreamClosed, Handshake, Decrypt, Decode, Send };
  Kind kind = Kind::Connect;
  std::string text;
  std::optional<orvalis::client::DisconnectReason> reason;  // Disconnected
  std::optional<zadazi::noise::HandshakeError> handshake;      // Handshake
  std::optional<zadazi::binary::BinaryError> decode;           // Decode
};
[[nodiscard]] std::string kind_name(ClientFailure::Kind kind);

enum class Resumed { No, Ik, Fallback };

class TestClient {
 public:
  struct State;
  [[nodiscard]] static Task<std::expected<std::unique_ptr<TestClient>, ClientFailure>> connect(
      std::shared_ptr<zadazi::runtime::Runtime> runtime, ClientSetup setup);
  ~TestClient();

  [[nodiscard]] Resumed resumed() const;
  [[nodiscard]] const std::optional<zadazi::noise::VerifiedServerCert>& server_cert() const;

  [[nodiscard]] Task<std::expected<void, ClientFailure>> send(const zadazi::binary::Node& node);
  // The next stanza the server sends.
  [[nodiscard]] Task<std::expected<zadazi::binary::Node, ClientFailure>> receive(std::chrono::milliseconds limit);
  Task<void> close();

 private:
  explicit TestClient(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace velmora_test::chat_server::test
