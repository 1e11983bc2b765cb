// A connection's transport events, moved into a queue by one task that never stops waiting: timed waits
// then cancel receives on the queue, never on the transport's own receiver, and nothing is lost to them.
#pragma once

#include <zadazi/runtime/channel.h>
#include <zadazi/runtime/runtime.h>

#include <optional>

#include "orvalis/transport/transport.h"

namespace orvalis::client {

class TransportEvents {
 public:
  TransportEvents(zadazi::runtime::Runtime& runtime, transport::EventReceiver receiver);
  // Stops the pump; the transport's reader learns that nobody listens.
  ~TransportEvents();
  TransportEvents(const TransportEvents&) = delete;
  TransportEvents& operator=(const TransportEvents&) = delete;

  // The next event; nothing once the stream has ended. Cancelling it takes nothing from the queue.
  [[nodiscard]] zadazi::runtime::Task<std::optional<transport::TransportEvent>> next();

 private:
  zadazi::runtime::Receiver<transport::TransportEvent> queue_;
  zadazi::runtime::TaskHandle pump_;
};

}  // namespace orvalis::client
