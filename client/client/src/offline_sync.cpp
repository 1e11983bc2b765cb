// The end of a connection's offline sync and the wait for it. Completions can come from three tasks at
// once (the end marker, the resume watchdog, a timed-out waiter): the claim marker lets one of them start
// the tail; the finish lock keeps the generation check and the publication together.
#include "orvalis/client/offline_sync.h"

#include <platform/log/log.h>

#include <limits>

#include "internal/client_impl.h"
#include "orvalis/client/inbound_durability.h"
#include "orvalis/core/client_event.h"
#include "zadazi/runtime/timeout.h"

namespace orvalis::client {

namespace {

constexpr std::string_view kLog = "Client/OfflineSync";
constexpr std::string_view kSessionsLog = "orvalis::client::sessions";
using zadazi::runtime::Task;
using zadazi::runtime_internal::race;
using zadazi::runtime_internal::store_done;

std::uint64_t marker_of(std::uint64_t generation) noexcept {
  return generation == std::numeric_limits<std::uint64_t>::max() ? generation : generation + 1;
}

std::uint64_t current_generation(const Client& client) { return client.impl().lifecycle.generation_cell()->load(); }

bool expected_disconnect(const Client& client) {
  return (client.impl().lifecycle.snapshot() & snapshot_bit::ExpectedDisconnect) != 0;
}

Task<void> finish_offline_sync_after_commit(std::shared_ptr<Client> client, std::uint64_t generation,
                                            std::uint32_t processed) {
  const bool durable = co_await end_drain(client, EndDrainGuards::ending_drain());
  auto finish = co_await client->impl().offline_sync_finish_lock.lock();
  if (current_generation(*client) == generation) {
    finish_offline_sync(*client, generation, processed, durable ? TailResult::Durable : TailResult::NotDurable);
  } else {
    platform::log::debug(kSessionsLog,
                         "finish_offline_sync: connection generation changed during the tail commit; leaving the new "
                         "connection's state alone");
  }
}

}  // namespace

bool raise_generation_marker(std::atomic<std::uint64_t>& marker, std::uint64_t generation) noexcept {
  const std::uint64_t wanted = marker_of(generation);
  std::uint64_t seen = marker.load(std::memory_order_acquire);
  while (seen < wanted)
    if (marker.compare_exchange_weak(seen, wanted, std::memory_order_acq_rel)) return true;
  return false;
}

std::uint32_t clamp_offline_count(std::uint64_t count) noexcept {
  constexpr std::uint64_t kMax = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::uint32_t>(count > kMax ? kMax : count);
}

bool offline_sync_done(const Client& client) noexcept {
  return client.impl().offline_sync_done.load(std::memory_order_acquire);
}

Task<void> wait_offline_sync(std::shared_ptr<Client> client) {
  auto& impl = client->impl();
  auto& runtime = *client->runtime();
  const std::uint64_t g0 = current_generation(*client);
  const auto token = client->connection_token();
  {
    auto listener = impl.offline_sync_event.listen();
    if (offline_sync_done(*client)) co_return;
    bool notified = false, cancelled = false;
    co_await race(store_done(listener.wait(), notified),
                  race(store_done(token.cancelled(), cancelled), runtime.sleep(kOfflineSyncWaitLimit)));
    if (notified) co_return;
    if (cancelled) {
      platform::log::debug(kLog,
                           "Offline sync wait ended with its connection (generation {} -> {}); leaving the sync "
                           "uncompleted",
                           g0, current_generation(*client));
      co_return;
    }
  }
  if (current_generation(*client) != g0 || expected_disconnect(*client)) {
    platform::log::debug(kLog, "Offline sync timeout ignored: connection generation changed or disconnected");
    co_return;
  }
  auto& progress = impl.routing->offline;
  const std::uint64_t processed = progress.processed.load();
  platform::log::warn(kLog, "Offline sync timed out after {}s (processed {} of {} items); marking sync complete",
                      kOfflineSyncWaitLimit.count(), processed, progress.total.load());
  co_await complete_offline_sync(client, g0, clamp_offline_count(processed));

  // The tail may still be committing; wait for it, re-checking once a second.
  const auto deadline = runtime.now() + kOfflineSyncWaitLimit;
  for (;;) {
    auto listener = impl.offline_sync_event.listen();
    if (offline_sync_done(*client) || current_generation(*client) != g0 || expected_disconnect(*client)) break;
    if (runtime.now() >= deadline) {
      platform::log::warn(kLog, "Drain finisher still running {}s after the offline sync timeout; proceeding without it",
                          kOfflineSyncWaitLimit.count());
      break;
    }
    (void)co_await zadazi::runtime::runtime_timeout(runtime, std::chrono::seconds(1), listener.wait());
  }
}

Task<void> complete_offline_sync(std::shared_ptr<Client> client, std::uint64_t generation, std::uint32_t processed) {
  auto& impl = client->impl();
  if (current_generation(*client) != generation) {
    platform::log::debug(kLog, "Ignoring a completion for generation {} on a newer connection", generation);
    co_return;
  }
  auto& progress = impl.routing->offline;
  progress.active.store(false);
  {
    std::lock_guard lock(progress.started_mutex);
    progress.started.reset();
  }
  if (!raise_generation_marker(impl.offline_sync_claimed, generation)) co_return;  // another completion has it
  // The tail holds the client until it ends; the caller's reference is the strong one here, so the
  // fallback for a client being dropped (no strong reference to be had) cannot arise.
  client->runtime()->spawn_detached(finish_offline_sync_after_commit(client, generation, processed));
}

void finish_offline_sync(Client& client, std::uint64_t generation, std::uint32_t processed, TailResult result) {
  auto& impl = client.impl();
  if (current_generation(client) != generation) {
    platform::log::debug(kLog, "Generation {} was retired before its drain could publish; leaving live state alone",
                         generation);
    return;
  }
  if (!raise_generation_marker(impl.offline_sync_published, generation)) {
    platform::log::debug(kLog, "Drain of generation {} was already ended by its teardown; leaving live state alone",
                         generation);
    return;
  }
  impl.offline_sync_done.store(true, std::memory_order_release);
  if (auto durability = inbound_durability(client)) {
    if (result == TailResult::NotDurable) {
      platform::log::warn(kSessionsLog,
                          "finish_offline_sync: tail commit not durable; dropping buffered offline receipts so the "
                          "server redelivers");
      durability->drop_buffered_offline_receipts();
    } else {
      durability->flush_buffered_offline_receipts();
    }
  }
  client.event_bus().dispatch(
      ClientEvent{EventType::OfflineSyncFinished, OfflineSyncFinishedEvent{.processed = processed}});
  impl.offline_sync_event.notify_all();
}

void note_interrupted_offline_resume(Client& client, std::uint64_t generation) {
  auto& impl = client.impl();
  auto& progress = impl.routing->offline;
  const bool was_active = progress.active.exchange(false);
  const bool was_armed = impl.offline_resume.disarm_flag();
  if ((!was_active && !was_armed) || offline_sync_done(client)) return;
  if (!raise_generation_marker(impl.offline_sync_published, generation)) return;
  const std::uint64_t processed = progress.processed.load(), total = progress.total.load();
  platform::log::warn(kLog,
                      "Offline resume interrupted at {} of {} item(s); the undelivered backlog was never acked and the "
                      "server redelivers it",
                      processed, total);
  client.event_bus().dispatch(ClientEvent{
      EventType::OfflineSyncPreview,
      OfflineSyncPreviewEvent{.processed = clamp_offline_count(processed), .total = clamp_offline_count(total)}});
}

}  // namespace orvalis::client
