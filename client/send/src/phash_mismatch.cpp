#include "orvalis/send/phash_mismatch.h"

#include <zadazi/runtime/event.h>
#include <zadazi/runtime/timeout.h>

#include <utility>

#include "internal/prepared_send.h"
#include "orvalis/client/client.h"
#include "orvalis/client/client_caches.h"
#include "orvalis/client/devices_link.h"
#include "orvalis/client/e2e_sessions.h"
#include "orvalis/client/group_routing.h"
#include "orvalis/client/phash_repair.h"
#include "orvalis/core/client_error.h"
#include "orvalis/core/lifecycle.h"
#include "orvalis/devices/device_registry.h"
#include "orvalis/devices/device_sync.h"
#include "orvalis/persistence/persistence_manager.h"
#include "orvalis/persistence/sender_key_tracking.h"
#include "orvalis/send/group_repair.h"
#include "orvalis/send/outgoing_stanza.h"
#include "platform/log/log.h"
#include "zadazi/libsignal/protocol/address.h"
#include "zadazi/store/ab_props.h"

namespace orvalis::send {

namespace {

using client::Client;
using zadazi::base::DynError;
using zadazi::base::make_error;
using zadazi::binary::Jid;
using zadazi::binary::JidServer;
using zadazi::runtime::Task;

constexpr std::string_view kSendLog = "orvalis::send";
constexpr std::string_view kRepairLog = "orvalis::send::group_repair";

std::string registry_key(std::uint64_t generation, const Jid& group) {
  return std::to_string(generation) + '\x1f' + group.to_string();
}

std::uint64_t generation_of(const Client& client) {
  return client.lifecycle().generation_cell()->load(std::memory_order_acquire);
}

Task<void> wait_shutdown(std::shared_ptr<persistence::ShutdownSignal> signal, bool& shut) {
  zadazi::runtime::Event never;
  auto listener = signal ? signal->event.listen() : never.listen();
  if (!signal || !signal->begun.load()) co_await listener.wait();
  shut = true;
}

// The members' devices fetched again; what stays is the effect on the group and device caches.
Task<std::expected<void, DynError>> refresh_group(Client& client, const Jid& group, std::uint64_t generation) {
  if (generation_of(client) != generation) co_return std::unexpected(make_error("group refresh connection retired"));
  auto info = co_await client::query_group_info_cached(client, group, true);
  if (!info) co_return std::unexpected(DynError(std::move(info.error())));
  auto snapshot = client.persistence().device_snapshot();
  const bool by_lid = (*info)->addressing_mode == zadazi::group_routing::AddressingMode::Lid;
  std::optional<Jid> own;
  if (snapshot) own = by_lid ? snapshot->row.lid : snapshot->row.pn;
  if (!own) co_return std::unexpected(DynError(client::ClientError::not_logged_in()));
  auto* link = client::client_devices(client);
  if (!link || !link->sync) co_return std::unexpected(make_error("no device registry is installed on this client"));
  auto resolved = co_await link->sync->resolve_participant_devices(**info, *own, true);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  co_return std::expected<void, DynError>{};
}

Task<void> store_outcome(Task<std::expected<void, DynError>> work, std::optional<bool>& ok) {
  auto done = co_await std::move(work);
  if (!done) platform::log::warn(kRepairLog, "Group device refresh failed: {}", done.error().message());
  ok = done.has_value();
}

Task<void> group_device_refresh_task(std::shared_ptr<Client> client, Jid group, std::uint64_t generation,
                                     std::shared_ptr<GroupRefreshRegistry> registry,
                                     std::shared_ptr<GroupRefreshRegistry::Entry> entry,
                                     zadazi::runtime::MutexGuard guard) {
  std::optional<bool> refreshed;
  bool shut = false;
  co_await zadazi::runtime_internal::race(store_outcome(refresh_group(*client, group, generation), refreshed),
                                          wait_shutdown(client->shutdown_signal(), shut));
  const bool ok = refreshed.value_or(false) && generation_of(*client) == generation;
  entry->state = ok ? 1 : 0;
  guard.unlock();
  if (!shut) {
    const auto hold = ok ? kGroupRefreshHoldOk : kGroupRefreshHoldFailed;
    co_await zadazi::runtime_internal::race(client->runtime()->sleep(hold),
                                            wait_shutdown(client->shutdown_signal(), shut));
  }
  registry->remove_if_same(generation, group, entry);
}

Task<void> refresh_in_background(std::shared_ptr<Client> client, std::shared_ptr<GroupRefreshRegistry> registry,
                                 Jid group, std::uint64_t generation) {
  (void)co_await await_group_device_refresh(*client, registry, std::move(group), generation);
}

// The account's own sender keys for the chat, the LID's first; the rows go with the next flush.
Task<void> delete_own_sender_keys(Client& client, const Jid& chat) {
  auto snapshot = client.persistence().device_snapshot();
  if (!snapshot) co_return;
  for (const auto& own : {snapshot->row.lid, snapshot->row.pn}) {
    if (!own) continue;
    const auto name = zadazi::libsignal::core::SenderKeyName::from_group_and_jid(chat, *own);
    co_await client.caches().signal_cache()->delete_sender_key(name.text());
  }
}

Task<void> reset_status_tracking(Client& client, const Jid& chat, const std::string& chat_text) {
  auto lock = co_await send_internal::lock_group_sender_key(client, chat_text);
  auto tracking = send_internal::sender_key_tracking(client);
  auto reset = co_await tracking.reset_sender_key_device_tracking(chat_text);
  if (reset) co_return;
  platform::log::warn(kSendLog,
                      "phash mismatch: clear_sender_key_devices failed: {} — deleting own sender key as fallback to "
                      "force redistribution",
                      reset.error());
  co_await delete_own_sender_keys(client, chat);
  lock.reset();
  if (auto flushed = co_await client::flush_signal_state(client); !flushed)
    platform::log::warn(kSendLog, "Signal cache flush (phash-mismatch-fallback) failed: {}", flushed.error().message());
}

Task<void> store_repair(Task<std::expected<void, DynError>> work, std::optional<std::expected<void, DynError>>& out) {
  out.emplace(co_await std::move(work));
}

// The repair, for as long as the window after the acknowledgement lasts; past it, it is dropped unlogged.
Task<void> repair_within_window(std::shared_ptr<Client> client, client::PhashRepair repair,
                                std::shared_ptr<const RepairPlan> plan, std::shared_ptr<GroupRefreshRegistry> registry,
                                std::uint64_t generation) {
  const auto window = repair_window(co_await client->caches().ab_props()->get_value(kBackfillExpireConfigCode));
  const auto now = client->runtime()->now();
  const auto deadline = repair.detected_at > zadazi::runtime::TimePoint::max() - window
                            ? zadazi::runtime::TimePoint::max()
                            : repair.detected_at + window;
  if (now >= deadline) co_return;
  const auto remaining = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
  auto group = zadazi::binary::parse_jid(repair.check.chat);
  if (!group) co_return;
  std::optional<std::expected<void, DynError>> outcome;
  auto work = repair_group_send(std::move(plan), *client, std::move(registry), *group, std::move(*repair.ack_id),
                                generation);
  co_await zadazi::runtime_internal::race(store_repair(std::move(work), outcome), client->runtime()->sleep(remaining));
  if (outcome && !*outcome)
    platform::log::warn("orvalis::client::node_io", "Group phash repair failed: {}", outcome->error().message());
}

}  // namespace

std::shared_ptr<GroupRefreshRegistry::Entry> GroupRefreshRegistry::get_or_insert(std::uint64_t generation,
                                                                                 const Jid& group) {
  std::lock_guard lock(mutex_);
  auto& slot = entries_[registry_key(generation, group)];
  if (!slot) slot = std::make_shared<Entry>();
  return slot;
}

void GroupRefreshRegistry::remove_if_same(std::uint64_t generation, const Jid& group,
                                          const std::shared_ptr<Entry>& entry) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(registry_key(generation, group));
  if (it != entries_.end() && it->second == entry) entries_.erase(it);
  if (entries_.empty()) entries_ = {};
}

std::size_t GroupRefreshRegistry::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

Task<bool> await_group_device_refresh(Client& client, const std::shared_ptr<GroupRefreshRegistry>& registry, Jid group,
                                      std::uint64_t generation) {
  if (generation_of(client) != generation) co_return false;
  auto entry = registry->get_or_insert(generation, group);
  auto guard = co_await entry->mutex.lock();
  if (generation_of(client) != generation) {
    registry->remove_if_same(generation, group, entry);
    co_return false;
  }
  if (entry->state != 2) co_return entry->state == 1;
  // The task holds the entry until its outcome is written: locking again waits for exactly that.
  client.runtime()->spawn_detached(
      group_device_refresh_task(client.shared_from_this(), group, generation, registry, entry, std::move(guard)));
  auto after = co_await entry->mutex.lock();
  co_return entry->state == 1;
}

Task<void> handle_phash_mismatch(std::shared_ptr<Client> client, client::PhashRepair repair,
                                 std::shared_ptr<GroupRefreshRegistry> registry) {
  if (generation_of(*client) != repair.generation) co_return;
  auto plan = std::static_pointer_cast<const RepairPlan>(repair.check.repair);
  if (plan && repair.ack_id) {
    const auto generation = repair.generation;
    co_await repair_within_window(client, std::move(repair), std::move(plan), std::move(registry), generation);
    co_return;
  }
  const std::string& chat_text = repair.check.chat;
  auto chat = zadazi::binary::parse_jid(chat_text);
  if (!chat) co_return;
  platform::log::warn(kSendLog, "Phash mismatch for {}: ours={}, server={}", chat_text, repair.check.expected_hash,
                      repair.server_phash);
  const bool group = chat->server == JidServer::Group;
  const bool status = chat->to_non_ad() == status_broadcast_jid();

  // A direct chat: both users' device lists are asked for again by the next send.
  if (!group && !status) {
    if (auto* link = client::client_devices(*client); link && link->registry) {
      co_await link->registry->invalidate_device_cache(chat->user.view());
      if (auto snapshot = client->persistence().device_snapshot(); snapshot && snapshot->row.pn)
        co_await link->registry->invalidate_device_cache(snapshot->row.pn->user.view());
    }
  }

  if (status)
    co_await reset_status_tracking(*client, *chat, chat_text);
  else if (!group)
    co_await client->caches().sender_key_devices().invalidate_group(chat_text);

  // A group: its members and their devices are fetched again; the next send gives the key to the new ones.
  if (group) client->runtime()->spawn_detached(refresh_in_background(client, registry, *chat, generation_of(*client)));
}

}  // namespace orvalis::send
