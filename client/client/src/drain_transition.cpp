#include "orvalis/client/drain_transition.h"

#include <platform/log/log.h>
#include <zadazi/runtime/semaphore.h>

#include <algorithm>

#include "internal/client_impl.h"
#include "internal/persistence_state.h"
#include "orvalis/client/inbound_durability.h"
#include "orvalis/core/event_bus.h"

namespace orvalis::client {

namespace {

constexpr std::string_view kCommitLog = "orvalis::message::commit_batch";
using zadazi::runtime::Task;

Task<void> drain_retry_task(std::weak_ptr<Client> weak, std::uint64_t connection, zadazi::runtime::Runtime& runtime) {
  for (;;) {
    co_await runtime.sleep(kDrainRetryInterval);
    auto client = weak.lock();
    if (!client) co_return;
    auto durability = inbound_durability(*client);
    if (!durability || !durability->deferred_transition_pending() ||
        client->lifecycle().current_connection() != connection)
      co_return;
    // The plain form: once durable while the switch is deferred, it completes the switch itself.
    auto durable = co_await end_drain(client);
    (void)durable;
  }
}

}  // namespace

void complete_drain_to_live_transition(Client& client) {
  if (auto durability = inbound_durability(client)) {
    durability->flush_buffered_offline_receipts();
    durability->complete_drain_to_live_transition();
  }
  // Handlers still waiting on the drain's gate notice the new one and queue there.
  client.install_processing_gate(
      std::make_shared<zadazi::runtime::AsyncSemaphore>(std::max<std::uint32_t>(client.worker_count(), 1)));
  persistence_state(client).drain_transition.notify_all();
  platform::log::info(kCommitLog, "Deferred drain-to-live transition completed after a durable flush");
}

void spawn_drain_retry(Client& client) {
  client.runtime()->spawn_detached(
      drain_retry_task(client.weak_from_this(), client.lifecycle().current_connection(), *client.runtime()));
}

void publish_committed_message(const Client& client, std::shared_ptr<const message_schema::Message> message,
                               std::shared_ptr<const zadazi::stanza::MessageInfo> envelope, std::uint32_t first_value,
                               std::uint32_t second_value) {
  if (!message) return;  // the envelope goes with this frame
  ClientEvent event{EventType::Message,
                    MessageEvent{std::move(message), std::move(envelope), first_value, second_value}};
  client.event_bus().dispatch(std::move(event));
}

persistence::RetainedBatch dedupe_retained(Client& client, persistence::RetainedBatch batch) {
  return persistence::dedupe_retained(std::move(batch), persistence_state(client).retained_duplicates);
}

std::uint64_t retained_duplicates(Client& client) {
  return persistence_state(client).retained_duplicates.load(std::memory_order_relaxed);
}

const zadazi::runtime::Event& drain_transition_event(Client& client) {
  return persistence_state(client).drain_transition;
}

}  // namespace orvalis::client
