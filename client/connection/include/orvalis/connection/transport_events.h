// A connection's transport events, read straight from the channel the transport's reader fills: a timed
// wait that gives up cancels a receive there, which takes nothing, so nothing is lost to it.
#pragma once

#include <zadazi/runtime/runtime.h>

#include <optional>

#include "orvalis/transport/transport.h"

namespace orvalis::client {

class TransportEvents {
 public:
  explicit TransportEvents(transport::EventReceiver receiver) : receiver_(std::move(receiver)) {}
  TransportEvents(const TransportEvents&) = delete;
  TransportEvents& operator=(const TransportEvents&) = delete;
  // Dropping the events tells the transport's reader that nobody listens.
  ~TransportEvents() = default;

  // The next event; nothing once the stream has ended. Cancelling it takes nothing from the queue.
  [[nodiscard]] zadazi::runtime::Task<std::optional<transport::TransportEvent>> next() { return receiver_.receive(); }

 private:
  transport::EventReceiver receiver_;
};

}  // namespace orvalis::client
