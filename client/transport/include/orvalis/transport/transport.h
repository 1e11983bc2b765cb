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

// The receiving side of a connection's event channel. Dropping it tells the reader nobody listens.
class EventReceiver {
 public:
  // What a transport puts behind the receiver.
  struct Impl {
    virtual ~Impl() = default;
    // The next event; nothing once the channel is closed.
    [[nodiscard]] virtual boost::asio::awaitable<std::optional<TransportEvent>> next() = 0;
    // The receiving side is gone: the reader must stop waiting for room.
    virtual void release() noexcept = 0;
  };

  EventReceiver() = default;
  explicit EventReceiver(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  EventReceiver(EventReceiver&& other) noexcept : impl_(std::move(other.impl_)), ended_(other.ended_) {}
  EventReceiver& operator=(EventReceiver&& other) noexcept {
    if (this != &other) {
      if (impl_) impl_->release();
      impl_ = std::move(other.impl_);
      ended_ = other.ended_;
    }
    return *this;
  }
  ~EventReceiver() {
    if (impl_) impl_->release();
  }

  // The next event, or nothing once the channel is closed (after Disconnected, or when the reader ended).
  [[nodiscard]] boost::asio::awaitable<std::optional<TransportEvent>> receive() {
    if (!impl_ || ended_) co_return std::nullopt;
    auto event = co_await impl_->next();
    // Disconnected is the in-band end of the stream.
    if (!event || std::holds_alternative<Disconnected>(*event)) ended_ = true;
    co_return event;
  }

 private:
  std::shared_ptr<Impl> impl_;
  bool ended_ = false;
};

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
