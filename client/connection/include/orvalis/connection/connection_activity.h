// The client's lock-free record of link activity. The socket's half (what it sends, and the oldest send
// no inbound data has answered yet) is shared with the Noise socket's sender task; the run loop writes
// the inbound half, teardown clears the timestamps, and the keepalive reads them. Timestamps are the
// runtime's monotonic nanoseconds plus one (0: none).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "zadazi/socket/noise_socket.h"

namespace orvalis::client {

class ConnectionActivity {
 public:
  ConnectionActivity() : socket_(std::make_shared<zadazi::socket::SocketActivity>()) {}

  // What the Noise socket is given, so that its sender task records each frame it writes.
  [[nodiscard]] const std::shared_ptr<zadazi::socket::SocketActivity>& socket_side() const { return socket_; }

  // Data arrived from the transport: the link answered every send so far.
  void note_inbound(std::uint64_t now_ns) {
    socket_->last_received_at.store(stamp(now_ns));
    socket_->outbound_pending_since.store(0);
  }
  // A chunk was decoded into `frames` frames.
  void note_decoded(std::uint64_t chunk_bytes, std::uint64_t frames) {
    bytes_received_.fetch_add(chunk_bytes);
    frames_received_.fetch_add(frames);
  }
  void note_reconnect() { reconnects_.fetch_add(1); }
  // Teardown: the next connection starts with no activity.
  void clear() {
    socket_->last_received_at.store(0);
    socket_->outbound_pending_since.store(0);
  }

  [[nodiscard]] std::uint64_t last_inbound() const { return socket_->last_received_at.load(); }
  [[nodiscard]] std::uint64_t first_send() const { return socket_->outbound_pending_since.load(); }
  // A send that no inbound data has followed.
  [[nodiscard]] bool send_outstanding() const {
    const std::uint64_t sent = first_send();
    const std::uint64_t heard = last_inbound();
    return sent != 0 && (heard == 0 || heard < sent);
  }
  [[nodiscard]] std::uint64_t bytes_sent() const { return socket_->bytes_sent.load(); }
  [[nodiscard]] std::uint64_t frames_sent() const { return socket_->frames_sent.load(); }
  [[nodiscard]] std::uint64_t bytes_received() const { return bytes_received_.load(); }
  [[nodiscard]] std::uint64_t frames_received() const { return frames_received_.load(); }
  [[nodiscard]] std::uint64_t reconnects() const { return reconnects_.load(); }

 private:
  static std::uint64_t stamp(std::uint64_t now_ns) { return now_ns == UINT64_MAX ? UINT64_MAX : now_ns + 1; }
  std::shared_ptr<zadazi::socket::SocketActivity> socket_;
  std::atomic<std::uint64_t> bytes_received_{0};
  std::atomic<std::uint64_t> frames_received_{0};
  std::atomic<std::uint64_t> reconnects_{0};
};

}  // namespace orvalis::client
