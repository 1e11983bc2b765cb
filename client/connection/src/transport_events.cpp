#include "orvalis/connection/transport_events.h"

#include "orvalis/transport/transport.h"

namespace orvalis::client {

namespace {

zadazi::runtime::Task<void> pump(transport::EventReceiver receiver,
                                 zadazi::runtime::Sender<transport::TransportEvent> out) {
  while (auto event = co_await receiver.receive()) {
    if (!co_await out.send(std::move(*event))) co_return;  // nobody reads the queue any more
  }
  // Dropping the sender ends the queue's stream after what it holds.
}

}  // namespace

TransportEvents::TransportEvents(zadazi::runtime::Runtime& runtime, transport::EventReceiver receiver) {
  auto [sender, queue] = zadazi::runtime::make_channel<transport::TransportEvent>(transport::kEventChannelCapacity);
  queue_ = std::move(queue);
  pump_ = runtime.spawn(pump(std::move(receiver), std::move(sender)));
}

TransportEvents::~TransportEvents() { pump_.abort(); }

zadazi::runtime::Task<std::optional<transport::TransportEvent>> TransportEvents::next() { return queue_.receive(); }

}  // namespace orvalis::client
