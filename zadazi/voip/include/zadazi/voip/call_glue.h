// Small pieces between call signalling and the relay transport: the connection parameters of a relay
// (address, Base64 token, key), the transport's handler slot and the driver's state slot.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zadazi::voip {

// What a relay description carries for connecting (the rest of it is the signalling's).
struct RelayDescription {
  std::string host;
  std::uint16_t port = 0;
  std::vector<std::uint8_t> token;
  std::vector<std::uint8_t> key;
};

struct SocketAddress {
  std::array<std::uint8_t, 16> ip{};  // IPv4 in the first four bytes
  bool v6 = false;
  std::uint16_t port = 0;

  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// "host:port" with an IPv4 or (bracketed or bare) IPv6 literal host; none for anything else.
[[nodiscard]] std::optional<SocketAddress> parse_socket_address(std::string_view host, std::uint16_t port);

struct RelayConnectParams {
  std::string token;  // standard Base64 with padding; empty without token bytes
  std::vector<std::uint8_t> key;
  SocketAddress address;
};

// None when the relay's host is not an IP literal.
[[nodiscard]] std::optional<RelayConnectParams> relay_connect_params(const RelayDescription& relay);

// The slot in which the relay transport keeps the handler of received packets.
template <typename Handler>
class HandlerSlot {
 public:
  // Drops the handler held so far, then stores the new one.
  void set_handler(std::shared_ptr<Handler> handler) {
    std::shared_ptr<Handler> old;
    std::lock_guard<std::mutex> lock(mutex_);
    old = std::move(handler_);
    handler_ = std::move(handler);
  }
  [[nodiscard]] std::shared_ptr<Handler> handler() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return handler_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<Handler> handler_;
};

// The call driver's last published state. A writer that fails while holding the lock poisons the slot:
// later stores are refused and loads answer none, so no half-written state is ever read.
template <typename State>
class DriverStateSlot {
 public:
  void store(const State& state) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (poisoned_) return;
    const int before = std::uncaught_exceptions();
    struct Mark {
      DriverStateSlot& slot;
      int before;
      ~Mark() {
        if (std::uncaught_exceptions() > before) slot.poisoned_ = true;
      }
    } mark{*this, before};
    state_ = state;
  }
  [[nodiscard]] std::optional<State> load() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (poisoned_) return std::nullopt;
    return state_;
  }
  [[nodiscard]] bool poisoned() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return poisoned_;
  }

 private:
  mutable std::mutex mutex_;
  bool poisoned_ = false;
  std::optional<State> state_;
};

}  // namespace zadazi::voip
