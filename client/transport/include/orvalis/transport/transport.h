// The contract between the protocol client and its connection: a factory that opens one connection per
// call, a transport that sends opaque binary messages and closes, and the connection's bounded event
// channel (Connected first, then one DataReceived per binary message, Disconnected last).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "orvalis/core/disconnect_reason.h"
#include "zadazi/base/bytes.h"
#include "zadazi/runtime/channel.h"

namespace orvalis::transport {

inline constexpr std::size_t kEventChannelCapacity = 64;

// A failure with its fixed text and, where there is one, the underlying error's text.
struct TransportError {
  std::string text;
  std::string cause;
  [[nodiscard]] const std::string& message() const { return text; }
  friend bool operator==(const TransportError&, const TransportError&) = default;
};

struct Connected {};
struct DataReceived {
  zadazi::base::Bytes data;
};
struct Disconnected {
  client::DisconnectReason reason;
};
using TransportEvent = std::variant<Connected, DataReceived, Disconnected>;

struct BufferHints {
  std::optional<std::size_t> size_1;
  std::optional<std::size_t> size_2;
  std::optional<std::size_t> size_3;
};

using EventSender = zadazi::runtime::Sender<TransportEvent>;

// The receiving side of a connection's event channel: the very queue the transport's reader fills, so a
// full queue stops the reading of the socket. Dropping it tells the reader nobody listens.
class EventReceiver {
 public:
  EventReceiver() = default;
  explicit EventReceiver(zadazi::runtime::Receiver<TransportEvent> queue) : queue_(std::move(queue)) {}

  // The next event, or nothing once the channel is closed (after Disconnected, or when the reader ended).
  // Cancelling it takes nothing from the queue.
  [[nodiscard]] zadazi::runtime::Task<std::optional<TransportEvent>> receive() {
    if (ended_) co_return std::nullopt;
    auto event = co_await queue_.receive();
    // Disconnected is the in-band end of the stream.
    if (!event || std::holds_alternative<Disconnected>(*event)) ended_ = true;
    co_return event;
  }

 private:
  zadazi::runtime::Receiver<TransportEvent> queue_;
  bool ended_ = false;
};

// A connection's event channel, bounded at kEventChannelCapacity.
[[nodiscard]] inline std::pair<EventSender, EventReceiver> make_event_channel() {
  auto [sender, receiver] = zadazi::runtime::make_channel<TransportEvent>(kEventChannelCapacity);
  return {std::move(sender), EventReceiver(std::move(receiver))};
}

class Transport {
 public:
  virtual ~Transport() = default;
  // One binary message; completes once it has been handed to the connection and flushed.
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<void, TransportError>> send(zadazi::base::Bytes bytes) = 0;
  // Stops the reader, sends a close message (1000) once; idempotent, never fails.
  virtual boost::asio::awaitable<void> disconnect() = 0;
  [[nodiscard]] virtual BufferHints buffer_hints() const = 0;
};

struct Connection {
  std::shared_ptr<Transport> transport;
  EventReceiver events;
};

class TransportFactory {
 public:
  virtual ~TransportFactory() = default;
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<Connection, TransportError>> create() = 0;
};

}  // namespace orvalis::transport
