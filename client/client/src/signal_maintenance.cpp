#include "orvalis/client/signal_maintenance.h"

#include "internal/client_impl.h"
#include "orvalis/client/inbound_durability.h"

namespace orvalis::client {

using zadazi::runtime::Task;

namespace {
thread_local const Client* running_hook = nullptr;

// Advanced by every connection teardown.
std::uint64_t generation(const Client& client) { return client.lifecycle().generation_cell()->load(); }
}  // namespace

InboundHookMark::InboundHookMark(const Client& client) noexcept : previous_(running_hook) { running_hook = &client; }

InboundHookMark::~InboundHookMark() { running_hook = previous_; }

bool inbound_hook_running(const Client& client) noexcept { return running_hook == &client; }

bool signal_scope_current(const Client& client, const SignalMaintenanceGuard& scope) noexcept {
  return generation(client) == scope.connection && client.processing_gate().gate_id == scope.gate;
}

Task<bool> commit_pending_inbound_rows(Client& client) {
  auto durability = inbound_durability(client);
  if (!durability || !durability->has_uncommitted()) co_return true;
  TakenEntries taken = durability->take_uncommitted();
  if (taken.count == 0) co_return true;
  co_return co_await durability->commit(std::move(taken));
}

std::string_view message(SignalMaintenanceEntryError error) noexcept {
  switch (error) {
    case SignalMaintenanceEntryError::InsideInboundHook:
      return "Signal maintenance cannot run inside an inbound durability hook; retry from a control task";
    case SignalMaintenanceEntryError::ConnectionChanged:
      return "connection changed while entering Signal maintenance";
    case SignalMaintenanceEntryError::ConnectionChangedWhileCommitting:
      return "connection changed while committing Signal maintenance rows";
    case SignalMaintenanceEntryError::RowsNotCommitted:
      return "pending inbound rows could not commit before Signal maintenance";
    case SignalMaintenanceEntryError::ProcessingStopped:
      return "message processing stopped while entering Signal maintenance";
  }
  return "Signal maintenance refused";
}

namespace {

using Entered = std::expected<SignalMaintenanceGuard, SignalMaintenanceEntryError>;

Task<Entered> refuse(SignalMaintenanceEntryError error) { co_return std::unexpected(error); }

Task<Entered> enter(std::shared_ptr<Client> client) {
  const std::uint64_t connection = generation(*client);
  for (;;) {
    const ProcessingGate gate = client->processing_gate();
    if (!gate.semaphore) co_return std::unexpected(SignalMaintenanceEntryError::ProcessingStopped);
    std::optional<zadazi::runtime::SemaphorePermit> permits;
    {
      // The drain commit takes the permits one by one; two quiescers interleaving would each hold a part.
      auto quiesce_lock = co_await client->impl().drain_quiesce_lock.lock();
      permits = co_await gate.semaphore->acquire_all();
    }
    if (generation(*client) != connection) co_return std::unexpected(SignalMaintenanceEntryError::ConnectionChanged);
    if (client->processing_gate().gate_id != gate.gate_id) continue;  // the permits of a retired gate stop nothing
    if (!permits) co_return std::unexpected(SignalMaintenanceEntryError::ProcessingStopped);
    const bool committed = co_await commit_pending_inbound_rows(*client);
    if (!committed) co_return std::unexpected(SignalMaintenanceEntryError::RowsNotCommitted);
    if (generation(*client) != connection)
      co_return std::unexpected(SignalMaintenanceEntryError::ConnectionChangedWhileCommitting);
    if (client->processing_gate().gate_id != gate.gate_id) continue;
    // Named before the co_return: g++ 12 frees a braced temporary there twice.
    SignalMaintenanceGuard guard{gate.semaphore, std::move(*permits), connection, std::move(client), gate.gate_id};
    co_return guard;
  }
}

}  // namespace

Task<Entered> enter_signal_maintenance(std::shared_ptr<Client> client) {
  // Checked on the caller's thread when the call is made, before any wait: the hook's own permit would never
  // come back, and the task may run on another thread.
  if (inbound_hook_running(*client)) return refuse(SignalMaintenanceEntryError::InsideInboundHook);
  return enter(std::move(client));
}

}  // namespace orvalis::client
