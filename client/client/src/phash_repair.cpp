#include "orvalis/client/phash_repair.h"

#include "orvalis/client/client.h"
#include "orvalis/client/routing_state.h"
#include "orvalis/core/lifecycle.h"
#include "platform/log/log.h"
#include "zadazi/iq/info_query.h"

namespace orvalis::client {

using zadazi::runtime::Task;

namespace {

constexpr std::string_view kAckTarget = "Client/Ack";

Task<void> run_fallback(std::shared_ptr<Client> client, std::shared_ptr<const HandlerHooks::PhashFallback> fallback,
                        PhashRepair repair, ScopeRef scope, std::optional<std::string> key) {
  auto table = client->routing().phash_repairs;
  auto signal = repair.signal;
  // Named first: g++ 12 mishandles braced temporaries inside a co_await expression.
  auto work = (*fallback)(client, std::move(repair));
  const bool finished = co_await run_in_scope(scope, 0, nullptr, std::move(work));
  if (!finished) platform::log::debug(kAckTarget, "Participant-hash repair dropped: its connection ended");
  if (key) table->finish(*key, signal);
}

}  // namespace

std::shared_ptr<RepairSignal> PhashRepairTable::record(const std::string& key) {
  std::shared_ptr<RepairSignal> existing;
  {
    std::lock_guard lock(mutex_);
    auto [it, added] = entries_.try_emplace(key, nullptr);
    if (added) return it->second = std::make_shared<RepairSignal>();
    existing = it->second;
  }
  existing->raise();
  return nullptr;
}

void PhashRepairTable::finish(const std::string& key, const std::shared_ptr<RepairSignal>& signal) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it != entries_.end() && it->second == signal) entries_.erase(it);
}

std::size_t PhashRepairTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void start_phash_repair(Client& client, PhashCheck check, std::optional<std::string> ack_id, std::string server_phash) {
  auto& routing = client.routing();
  auto fallback = routing.hooks.phash_fallback.get();
  if (!fallback) {
    platform::log::debug(kAckTarget, "Participant hash differs but no repair is installed; dropping the check");
    return;
  }
  const std::uint64_t generation = client.lifecycle().generation_cell()->load(std::memory_order_acquire);
  std::optional<std::string> key;
  std::shared_ptr<RepairSignal> signal;
  if (check.generation && ack_id) {
    key = check.chat + '\x1f' + *ack_id;
    signal = routing.phash_repairs->record(*key);
    if (!signal) return;  // the repair in flight was signalled instead
  }
  PhashRepair repair{std::move(check),
                     std::move(ack_id),
                     std::move(server_phash),
                     zadazi::iq::zadazi_time_now_utc(),
                     generation,
                     client.runtime()->now(),
                     client.connection_token(),
                     std::move(signal)};
  client.runtime()->spawn_detached(run_fallback(client.shared_from_this(), std::move(fallback), std::move(repair),
                                                routing.current_scope(), std::move(key)));
}

}  // namespace orvalis::client
