// Transport acknowledgements on their way to the server: a bounded queue (256 items, 262,144 bytes, every
// item charged at least 1,024) drained in bursts of up to four by one sender task. When the budget or the
// queue stays exhausted the connection is recycled instead of letting memory grow; the server redelivers
// whatever was not acknowledged.
#pragma once

#include <zadazi/runtime/event.h>
#include <zadazi/runtime/runtime.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "orvalis/core/client_error.h"
#include "orvalis/requests/notification_scope.h"
#include "orvalis/requests/received_node.h"
#include "zadazi/base/bytes.h"
#include "zadazi/binary/jid.h"
#include "zadazi/socket/noise_socket.h"

namespace orvalis::client {

inline constexpr std::size_t kAckQueueItems = 256;
inline constexpr std::int64_t kAckByteBudget = 262'144;
inline constexpr std::size_t kMinCharge = 1'024;
inline constexpr std::size_t kAckBurst = 4;

[[nodiscard]] constexpr std::size_t charge_of(std::size_t length) noexcept {
  return length < kMinCharge ? kMinCharge : length;
}

// A byte budget taken with compare-and-swap (never below zero) and given back with an add.
class ByteBudget {
 public:
  explicit ByteBudget(std::int64_t bytes) : left_(bytes) {}
  [[nodiscard]] bool try_take(std::int64_t n) noexcept;
  void give(std::int64_t n) noexcept { left_.fetch_add(n, std::memory_order_acq_rel); }
  [[nodiscard]] std::int64_t left() const noexcept { return left_.load(std::memory_order_acquire); }
  void set_for_test(std::int64_t n) noexcept { left_.store(n); }

 private:
  std::atomic<std::int64_t> left_;
};

struct QueuedAck {
  zadazi::base::Bytes frame;         // gives its charge back when its last handle goes
  std::shared_ptr<void> read_guard;  // the connection lock's read guard: a teardown waits for it
  ScopeRef scope;
};

// The frame as a shared buffer that holds `charge` on `budget` until its last handle is dropped.
[[nodiscard]] zadazi::base::Bytes charged_frame(zadazi::base::Bytes frame, std::shared_ptr<ByteBudget> budget,
                                                std::size_t charge);

class AckQueue {
 public:
  AckQueue() : budget_(std::make_shared<ByteBudget>(kAckByteBudget)) {}

  // The item back when the queue is full or closed.
  std::expected<void, QueuedAck> try_push(QueuedAck item);
  // Up to `max` items without waiting.
  std::vector<QueuedAck> take(std::size_t max);
  // Waits for an item; false once the queue is closed and empty.
  zadazi::runtime::Task<bool> wait_ready();
  void close();

  [[nodiscard]] bool full() const;
  [[nodiscard]] std::size_t size() const;
  [[nodiscard]] const std::shared_ptr<ByteBudget>& budget() const noexcept { return budget_; }

 private:
  mutable std::mutex mutex_;
  std::deque<QueuedAck> items_;
  bool closed_ = false;
  zadazi::runtime::Event ready_;
  std::shared_ptr<ByteBudget> budget_;
};

using FrameOutcomes = std::vector<std::optional<zadazi::socket::SharedSendFailure>>;

// What acknowledgement sending needs of its client.
class AckLink {
 public:
  virtual ~AckLink() = default;
  [[nodiscard]] virtual zadazi::runtime::Runtime& ack_runtime() = 0;
  [[nodiscard]] virtual bool ack_expected_disconnect() = 0;
  [[nodiscard]] virtual bool ack_logged_in() = 0;
  [[nodiscard]] virtual bool ack_direct_mode() = 0;
  // A read guard on the connection lock without waiting; none while a writer holds or closes it.
  [[nodiscard]] virtual std::optional<std::shared_ptr<void>> ack_try_read_guard() = 0;
  [[nodiscard]] virtual std::optional<zadazi::binary::Jid> ack_own_device() = 0;
  // The queue and its sender task, made on first use.
  [[nodiscard]] virtual AckQueue& ack_queue() = 0;
  virtual void ack_inbound_overload(const ScopeRef& scope) = 0;
  // Writes frames in order: each frame's failure, if any; the client's error when there is no socket.
  virtual zadazi::runtime::Task<std::expected<FrameOutcomes, ClientError>> ack_write(
      std::vector<zadazi::base::Bytes> frames) = 0;
};

// Whether a failure only says that the connection has gone (not worth a warning).
[[nodiscard]] bool is_connection_loss_error(const ClientError& error) noexcept;
[[nodiscard]] bool is_closed_socket_kind(zadazi::socket::EncryptSendErrorKind kind) noexcept;

// The road of one transport acknowledgement: direct write, or the bounded queue.
zadazi::runtime::Task<void> queue_transport_ack(AckLink& link, SharedReceived stanza, ScopeRef scope);
zadazi::runtime::Task<std::expected<void, ClientError>> send_ack_directly(AckLink& link,
                                                                          const zadazi::binary::Node& stanza,
                                                                          const ScopeRef& scope);
// The sender task: ends when the queue is closed and empty, or when `upgrade` finds the client gone.
zadazi::runtime::Task<void> run_ack_sender(std::shared_ptr<AckQueue> queue,
                                           std::function<std::shared_ptr<AckLink>()> upgrade);

// Hands every frame to the socket in order, then awaits each outcome; after the first refusal the rest
// fail as never handed over.
zadazi::runtime::Task<FrameOutcomes> write_frames(zadazi::socket::NoiseSocket& socket,
                                                  std::vector<zadazi::base::Bytes> frames);

}  // namespace orvalis::client
