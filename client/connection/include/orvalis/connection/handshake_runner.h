// Turns a fresh WebSocket connection into the encrypted chat socket: resume (IK) with the cached server
// key or a full handshake (XX), the fallback when the server answers a resume with a new key, the
// client payload inside the handshake, and what the device record must remember afterwards.
#pragma once

#include <zadazi/runtime/runtime.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "orvalis/connection/transport_events.h"
#include "orvalis/core/handshake_choice.h"
#include "orvalis/core/lifecycle_errors.h"
#include "orvalis/transport/transport.h"
#include "zadazi/base/bytes.h"
#include "zadazi/noise/cert_chain.h"
#include "zadazi/noise/curve.h"
#include "zadazi/noise/framing.h"
#include "zadazi/socket/noise_socket.h"

namespace orvalis::client {

// What the handshake needs of the device record.
struct HandshakeDevice {
  zadazi::noise::KeyPair noise_key;
  bool paired = false;        // the device has its phone number
  bool mobile_bound = false;  // a mobile session binding is present
  std::optional<std::vector<std::uint8_t>> edge_routing_info;
  std::optional<zadazi::noise::VerifiedServerCert> cached_chain;  // only while stored as valid
};

enum class HandshakeKind : std::uint8_t { Full, Resumed, Fallback };

struct HandshakeSuccess {
  std::shared_ptr<zadazi::socket::NoiseSocket> socket;
  HandshakeKind kind = HandshakeKind::Full;
  // The chain the device record must now hold (the store command); none: leave it as it is.
  std::optional<zadazi::noise::VerifiedServerCert> store_chain;
  // Bytes that arrived behind the server's last handshake frame: the reader of the socket starts here.
  zadazi::noise::FrameBuffer frames;
};

struct HandshakeFailure {
  ClientHandshakeError error;
  // The cached chain proved unusable: the device record must forget it (the clear command).
  bool clear_cached_chain = false;
};

class HandshakeRunner {
 public:
  HandshakeRunner(std::shared_ptr<zadazi::runtime::Runtime> runtime, std::shared_ptr<transport::Transport> transport,
                  TransportEvents& events, std::chrono::nanoseconds reply_timeout = kHandshakeReplyTimeout);

  // The first frame: the edge-routing pre-intro or the bare connection header, then the framed hello.
  [[nodiscard]] zadazi::runtime::Task<std::expected<void, ClientHandshakeError>> send_preintro(
      const std::optional<std::vector<std::uint8_t>>& routing_info, std::span<const std::uint8_t> hello);
  // The next complete frame from the server, waiting at most the reply timeout.
  [[nodiscard]] zadazi::runtime::Task<std::expected<zadazi::base::Bytes, ClientHandshakeError>> drive();

  // The whole handshake. `resume_failure_count` is the client's: raised by a crypto-fatal resume failure,
  // reset by every success. The socket is created with `options` over the same transport.
  [[nodiscard]] zadazi::runtime::Task<std::expected<HandshakeSuccess, HandshakeFailure>> run(
      const HandshakeDevice& device, std::vector<std::uint8_t> payload, zadazi::noise::CertTrust trust,
      bool always_full_handshake, std::atomic<std::uint32_t>& resume_failure_count,
      zadazi::socket::SocketOptions options = {});

 private:
  struct Keys;
  [[nodiscard]] zadazi::runtime::Task<std::expected<Keys, ClientHandshakeError>> full(
      const HandshakeDevice& device, std::vector<std::uint8_t> payload, const zadazi::noise::CertTrust& trust);
  [[nodiscard]] zadazi::runtime::Task<std::expected<Keys, ClientHandshakeError>> resume(
      const HandshakeDevice& device, std::span<const std::uint8_t, 32> server_static, std::vector<std::uint8_t> payload,
      const zadazi::noise::CertTrust& trust, bool& fell_back);
  [[nodiscard]] zadazi::runtime::Task<std::expected<void, ClientHandshakeError>> send_finish(
      std::span<const std::uint8_t> finish);

  std::shared_ptr<zadazi::runtime::Runtime> runtime_;
  std::shared_ptr<transport::Transport> transport_;
  TransportEvents& events_;
  std::chrono::nanoseconds reply_timeout_;
  zadazi::noise::FrameBuffer buffer_;
};

}  // namespace orvalis::client
