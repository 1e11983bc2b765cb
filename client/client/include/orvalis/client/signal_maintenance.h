// Signal maintenance from the client: device-list patching and the owned-device sync change Signal state
// that inbound message handlers also use, so they run with every message-processing permit held and with
// the pending inbound rows committed first (a row whose ratchet advance is rewritten must already be on
// disk). An inbound durability hook runs with a permit of its own, so maintenance entered from one (checked
// on the calling thread when the call is made) is refused at once.
#pragma once

#include <zadazi/runtime/runtime.h>
#include <zadazi/runtime/semaphore.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

namespace orvalis::client {

class Client;

// While alive, the current thread runs an inbound durability hook of `client`.
class InboundHookMark {
 public:
  explicit InboundHookMark(const Client& client) noexcept;
  ~InboundHookMark();
  InboundHookMark(const InboundHookMark&) = delete;
  InboundHookMark& operator=(const InboundHookMark&) = delete;

 private:
  const Client* previous_;
};
[[nodiscard]] bool inbound_hook_running(const Client& client) noexcept;

// Takes the pending inbound rows out and commits them; true when nothing was pending or the commit is durable.
[[nodiscard]] zadazi::runtime::Task<bool> commit_pending_inbound_rows(Client& client);

// Why entering maintenance was refused; the failures of the maintenance work itself are SignalMaintenanceError.
enum class SignalMaintenanceEntryError : std::uint8_t {
  InsideInboundHook,
  ConnectionChanged,
  ConnectionChangedWhileCommitting,
  RowsNotCommitted,
  ProcessingStopped,  // the gate was closed and not replaced
};
[[nodiscard]] std::string_view message(SignalMaintenanceEntryError error) noexcept;

// Inbound processing resumes when the guard is dropped.
struct SignalMaintenanceGuard {
  // A permit does not keep its semaphore alive, and the gate may be replaced while the guard is held.
  std::shared_ptr<zadazi::runtime::AsyncSemaphore> semaphore;
  zadazi::runtime::SemaphorePermit permits;
  std::uint64_t connection = 0;  // the connection generation it was entered in
  std::shared_ptr<Client> client;
  std::uint64_t gate = 0;  // the processing gate whose permits it holds
};

// Whether the connection and the processing gate are still those `scope` was entered under.
[[nodiscard]] bool signal_scope_current(const Client& client, const SignalMaintenanceGuard& scope) noexcept;

[[nodiscard]] zadazi::runtime::Task<std::expected<SignalMaintenanceGuard, SignalMaintenanceEntryError>>
enter_signal_maintenance(std::shared_ptr<Client> client);

}  // namespace orvalis::client
