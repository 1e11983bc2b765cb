// Connection teardown, reconnect and the intentional disconnect. Every wait is bounded, so no stuck
// transport or store can hold a disconnect.
#include <platform/log/log.h>

#include "orvalis/client/history_sync.h"
#include "internal/client_impl.h"
#include "internal/keepalive_loop.h"
#include "internal/prekeys_state.h"
#include "orvalis/client/cache_lifecycle.h"  // caches
#include "orvalis/client/inbound_durability.h"
#include "orvalis/client/msg_secrets_link.h"
#include "orvalis/client/offline_sync.h"
#include "orvalis/client/run_loop.h"
#include "orvalis/connection/bounded_close.h"
#include "zadazi/runtime/timeout.h"

namespace orvalis::client {

namespace {

constexpr std::string_view kLog = "orvalis::client::lifecycle";
using zadazi::runtime::Task;

std::shared_ptr<transport::Transport> current_transport(Client::Impl& impl) {
  std::lock_guard lock(impl.slots_mutex);
  return impl.transport;
}

// The outstanding durable writes: no new one admitted, the running ones awaited within `limit`. A reconnect
// puts a fresh scope in place, or every durable write of the next connection would be refused.
Task<ShutdownStepOutcome> settle_flush_scope(Client& client, std::chrono::nanoseconds limit, bool replace) {
  auto& impl = client.impl();
  auto scope = client_flush_scope(client);
  scope->close();
  if (replace) {
    std::lock_guard lock(impl.durability_mutex);
    impl.flush_scope = persistence::FlushScope::create();
  }
  const auto settled = co_await scope->wait_settled(*impl.services.runtime, limit);
  co_return settled == persistence::SettleOutcome::Settled ? ShutdownStepOutcome::Completed
                                                           : ShutdownStepOutcome::TimedOut;
}

// The last flush of the buffered secrets, when the client ever buffered any.
Task<SecretFlushReport> flush_message_secrets(Client::Impl& impl) {
  std::shared_ptr<persistence::MsgSecretBuffer> buffer;
  {
    std::lock_guard lock(impl.msg_secrets_mutex);
    buffer = impl.msg_secrets;
  }
  SecretFlushReport out;
  if (!buffer) co_return out;
  auto flushed = co_await buffer->flush();
  if (!flushed.ok) {
    out.failed_batches = 1;
    out.first_error = std::move(flushed.first_failure);
  }
  co_return out;
}

}  // namespace

std::shared_ptr<persistence::MsgSecretBuffer> msg_secret_buffer(Client& client) {
  auto& impl = client.impl();
  std::lock_guard lock(impl.msg_secrets_mutex);
  if (!impl.msg_secrets) {
    auto store = key_store(client);
    if (!store) return nullptr;
    impl.msg_secrets = persistence::MsgSecretBuffer::create(std::move(store), *impl.services.runtime);
  }
  return impl.msg_secrets;
}

// The per-connection inbound state back to that of a fresh connection; Failed when late uncommitted drain
// entries had to be dropped with their Signal state.
Task<bool> reset_inbound_state(Client& client, std::uint64_t ended_generation, InboundResetSite site) {
  auto& impl = client.impl();
  auto finish = co_await impl.offline_sync_finish_lock.lock();
  note_interrupted_offline_resume(client, ended_generation);
  impl.offline_sync_done.store(false, std::memory_order_release);
  bool dropped = false;
  if (auto durability = inbound_durability(client)) {
    durability->drop_buffered_offline_receipts();
    if (durability->reset_for_connect()) {
      platform::log::warn("orvalis::message::commit_batch",
                          "{}: dropping unflushed Signal state along with late uncommitted drain entries",
                          site == InboundResetSite::Connect ? "connect" : "cleanup_connection_state");
      co_await durability->reset_signal_cache();
      dropped = true;
    }
  }
  impl.offline_resume.disarm();
  if (site == InboundResetSite::Connect) co_return !dropped;
  auto& progress = impl.routing->offline;
  progress.active.store(false);
  progress.total.store(0);
  progress.processed.store(0);
  {
    std::lock_guard lock(progress.started_mutex);
    progress.started.reset();
  }
  co_return !dropped;
}

Task<ShutdownStepOutcome> Client::cleanup_connection_state(CleanupTarget target) {
  auto self = shared_from_this();
  auto& impl = *impl_;
  auto& lifecycle = impl.lifecycle;
  auto cleanup = co_await impl.cleanup_lock.lock();
  std::uint64_t id = target.connection_id;
  if (target.current) {
    if (!(lifecycle.snapshot() & snapshot_bit::CleanupRequired)) co_return ShutdownStepOutcome::Completed;
    id = lifecycle.current_connection();
  }
  auto ticket = lifecycle.begin_connection_cleanup(id);
  if (!ticket) {
    platform::log::debug(kLog, "Connection cleanup no longer owns its target: {}", message(ticket.error()));
    co_return ShutdownStepOutcome::Unobserved;
  }
  const std::uint64_t ended_generation = lifecycle.advance_generation();
  notify_connection_shutdown();
  stop_keepalive(*this);
  lifecycle.clear_login();
  lifecycle.clear_ready();
  lifecycle.reset_connection_lifecycle();
  on_connection_cleanup(*this);
  reset_history_sync_accounting(*this);

  ConnectionParts parts = impl.take();
  parts.events.reset();  // closes the event channel from the receiving side
  parts.socket.reset();  // its sender task ends with the last reference
  if (parts.transport) co_await close_transport_bounded(*impl.services.runtime, parts.transport);
  std::uint32_t available = 1;
  (void)impl.presence_available.compare_exchange_strong(available, 0);
  auto outcome = co_await settle_inbound_drain(self);
  co_await release_signal_cache(*this);  // caches

  install_processing_gate(
      std::make_shared<zadazi::runtime::AsyncSemaphore>(std::max<std::uint32_t>(impl.worker_count, 1)));
  impl.activity.clear();
  const bool reset_clean = co_await reset_inbound_state(*this, ended_generation, InboundResetSite::Teardown);
  if (!reset_clean && outcome == ShutdownStepOutcome::Completed) outcome = ShutdownStepOutcome::Failed;
  lifecycle.finish_connection_cleanup(ticket->token);
  impl.lifecycle_event.notify_all();
  co_return outcome;
}

Task<void> Client::reconnect() {
  auto self = shared_from_this();
  auto& impl = *impl_;
  platform::log::info(kLog, "Reconnecting immediately (expected disconnect).");
  impl.lifecycle.mark_expected_disconnect();
  (void)co_await commit_drain_batch_on_teardown(self, kReconnectDrainLimit);
  (void)co_await settle_flush_scope(*this, kReconnectDrainLimit, true);
  notify_connection_shutdown();
  if (auto transport = current_transport(impl)) co_await close_transport_bounded(*impl.services.runtime, transport);
  impl.reconnect_request_event.notify_all();
}

Task<ShutdownReport> Client::disconnect() {
  auto self = shared_from_this();
  auto& impl = *impl_;
  ShutdownReport report;
  platform::log::info(kLog, "Disconnecting client intentionally.");
  impl.lifecycle.begin_intentional_disconnect();
  if (auto durability = inbound_durability(*this)) durability->close_shutdown();
  impl.lifecycle_event.notify_all();
  report.inbound = co_await commit_drain_batch_on_teardown(self, kDisconnectDrainLimit);
  report.outbound = co_await settle_flush_scope(*this, kDisconnectDrainLimit, false);
  notify_connection_shutdown();
  if (auto flushed = co_await impl.services.persistence->flush(); !flushed) {
    platform::log::error(kLog, "Failed to flush device state during shutdown: {}", flushed.error().message());
    report.device = std::move(flushed.error());
  }
  if (auto transport = current_transport(impl)) co_await close_transport_bounded(*impl.services.runtime, transport);
  report.signal_settle =
      co_await cleanup_connection_state(CleanupTarget::connection(impl.lifecycle.current_connection()));
  routing().close_inbound();
  stop_keepalive(*this);
  report.message_secrets = co_await flush_message_secrets(impl);
  co_return report;
}

Task<Readiness> Client::wait_for_readiness() {
  auto self = shared_from_this();
  auto& impl = *impl_;
  for (;;) {
    auto readiness = impl.lifecycle.readiness();
    if (readiness != Readiness::Driving) co_return readiness;
    auto connected = impl.connected_event.listen();
    auto ready = impl.ready_event.listen();
    auto life = impl.lifecycle_event.listen();
    readiness = impl.lifecycle.readiness();
    if (readiness != Readiness::Driving) co_return readiness;
    co_await zadazi::runtime_internal::race(connected.wait(),
                                            zadazi::runtime_internal::race(ready.wait(), life.wait()));
  }
}

void Client::shutdown() {
  impl_->lifecycle.close_shutdown();
  impl_->shutdown->begin();
  impl_->lifecycle_event.notify_all();
  notify_connection_shutdown();
}

}  // namespace orvalis::client
