#include "orvalis/client/devices_link.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "internal/client_impl.h"
#include "orvalis/client/client_caches.h"
#include "orvalis/client/client_signal_operations.h"
#include "orvalis/client/handler_hooks.h"
#include "orvalis/client/lid_pn_ops.h"
#include "orvalis/client/offline_sync.h"
#include "orvalis/client/prekeys_link.h"
#include "orvalis/client/routing_state.h"
#include "orvalis/client/signal_maintenance.h"
#include "orvalis/core/client_event.h"
#include "orvalis/core/event_bus.h"
#include "orvalis/devices/registry_migration.h"
#include "orvalis/handlers/vocabulary.h"
#include "orvalis/persistence/signal_adapter.h"
#include "orvalis/persistence/signal_flusher.h"
#include "orvalis/requests/iq_request.h"
#include "orvalis/requests/notification_scope.h"
#include "orvalis/store/backend.h"
#include "platform/log/log.h"
#include "zadazi/iq/device_notification.h"
#include "zadazi/libsignal/protocol/address.h"
#include "zadazi/runtime/timeout.h"

namespace orvalis::client {

using zadazi::base::DynError;
using zadazi::binary::Jid;
using zadazi::binary::Node;
using zadazi::binary::RedactedJid;
using zadazi::runtime::Task;

namespace {

constexpr std::string_view kLog = "orvalis::handlers::notification::device";
constexpr std::string_view kSyncLog = "orvalis::message::receive";
constexpr std::string_view kUsyncLog = "orvalis::usync";

// A detached task keeps its client until it ends.
Task<void> holding(std::shared_ptr<Client> /*owner*/, Task<void> task) { co_await std::move(task); }

// The Signal side of the client's device registry. It holds the client weakly: the registry lives inside it, and a
// client that is going answers as the devices library expects of an owner that is gone.
class ClientSignalSide final : public devices::SignalSide {
 public:
  ClientSignalSide(Client& client, std::weak_ptr<devices::DeviceRegistry> registry)
      : weak_(client.weak_from_this()),
        registry_(std::move(registry)),
        backend_(client.impl().services.protocol_store),
        context_(client.signal_operations().signal_context()) {
    if (const auto& signal = client.caches().signal_cache()) journal_ = signal->identity_journal();
    // Hosted identities, retirements and scope commits need the whole Signal store.
    if (context_ && (!context_->cache || !context_->rows || !context_->backend)) context_.reset();
  }

  Task<std::expected<std::optional<devices::IdentityKey>, DynError>> primary_identity(const Jid& user) override {
    zadazi::libsignal::core::ProtocolAddress address(0);
    address.assign_jid(user.to_non_ad());
    auto key = co_await backend_->load_identity(address.text());
    if (!key) co_return std::unexpected(DynError(std::move(key.error())));
    co_return *key;
  }
  bool fetches_primary_identities() override { return true; }
  Task<std::expected<devices::IdentityKey, DynError>> fetch_primary_identity(const Jid& user) override {
    auto c = weak_.lock();
    if (!c) co_return std::unexpected(zadazi::base::make_error("client ownership unavailable during ADV recovery"));
    co_return co_await client::fetch_primary_identity(*c, user.to_non_ad(), std::nullopt);
  }
  Task<std::expected<std::optional<devices::IdentityKey>, DynError>> bootstrap_primary_identity(
      const Jid& user) override {
    auto c = weak_.lock();
    if (!c) co_return std::unexpected(zadazi::base::make_error("client ownership unavailable during device sync"));
    auto learned = co_await client::bootstrap_primary_identity(*c, user.to_non_ad());
    if (!learned) co_return std::unexpected(std::move(learned.error()));
    co_return *learned;
  }
  std::shared_ptr<zadazi::store::ChangeJournal> identity_journal() override { return journal_; }
  devices::OwnAddresses own_addresses() override {
    auto c = weak_.lock();
    if (!c) return {};
    auto snapshot = c->persistence().device_snapshot();
    return {snapshot->row.pn, snapshot->row.lid};
  }
  std::int64_t now_seconds() override {
    auto c = weak_.lock();
    return c ? c->wall_clock_ms() / 1000 : std::int64_t{0};
  }

  bool inside_inbound_hook() override {
    auto c = weak_.lock();
    return c && inbound_hook_running(*c);
  }
  Task<std::expected<devices::SignalMaintenanceScope, DynError>> enter_signal_maintenance() override {
    auto c = weak_.lock();
    if (!c) co_return std::unexpected(zadazi::base::make_error("client ownership unavailable during device sync"));
    auto entered = co_await client::enter_signal_maintenance(std::move(c));
    if (!entered) co_return std::unexpected(zadazi::base::make_error("{}", message(entered.error())));
    co_return std::make_shared<SignalMaintenanceGuard>(std::move(*entered));
  }
  devices::ScopeGeneration scope_generation(const devices::SignalMaintenanceScope& scope) override {
    const auto* guard = static_cast<const SignalMaintenanceGuard*>(scope.get());
    return devices::ScopeGeneration{guard->connection, guard->gate};
  }
  devices::ScopeGeneration current_generation() override {
    auto c = weak_.lock();
    if (!c) return {~std::uint64_t{0}, ~std::uint64_t{0}};
    return {c->lifecycle().generation_cell()->load(std::memory_order_acquire), c->processing_gate().gate_id};
  }
  Task<devices::SessionLockHandle> lock_sessions(std::vector<Jid> sorted_keys) override {
    auto c = weak_.lock();
    if (!c) co_return nullptr;
    co_return co_await c->signal_operations().lock_device_sessions(sorted_keys);
  }

  // A device that left loses its sessions and identities in every address form, in the cache; the caller's
  // scope commit (or flush) writes them, and reports a failure.
  Task<void> retire_device_sessions(const devices::RegistryKeys& keys, std::vector<std::uint16_t> devices) override {
    if (!context_) co_return;
    co_await devices::retire_signal_devices(*context_->cache, keys, devices, zadazi::store::KeyMark::Watched);
  }
  // What a publication commits its retirements through, inside the scope it holds; a client that is going
  // away commits nothing.
  std::optional<devices::HostedSignal> scope_signal(const devices::SignalMaintenanceScope& scope) override {
    if (!context_) return std::nullopt;
    auto c = weak_.lock();
    if (c && scope) {
      if (auto side = hosted_signal(*c, *static_cast<const SignalMaintenanceGuard*>(scope.get()))) return side;
    }
    devices::HostedSignal gone;
    gone.cache = context_->cache;
    gone.rows = context_->rows;
    gone.scope_current = [] { return false; };
    return gone;
  }
  Task<void> forget_sender_key_device(std::string user, std::uint16_t device) override {
    auto c = weak_.lock();
    if (!c) co_return;
    co_await c->caches().sender_key_devices().invalidate_device(user, device);
  }
  Task<void> flush_signal_cache_logged(std::string reason) override {
    auto c = weak_.lock();
    if (!c) co_return;
    auto flushed = co_await c->signal_operations().flush_signal_cache_coalesced();
    if (!flushed)
      platform::log::error(persistence::kClientAdaptersLogTarget, "Failed to flush signal cache ({}): {}", reason,
                           flushed.error().message);
  }
  Task<void> migrate_signal_sessions(std::string pn, std::string lid) override {
    auto c = weak_.lock();
    if (!c) co_return;
    auto moved = co_await c->migrate_pair_to_lid(Jid(pn, zadazi::binary::JidServer::Pn),
                                                 Jid(lid, zadazi::binary::JidServer::Lid));
    if (!moved)
      platform::log::warn("orvalis::client::device_registry", "Signal session migration to LID failed for {}: {}",
                          RedactedJid(Jid(pn, zadazi::binary::JidServer::Pn)).to_string(), moved.error().message());
  }

  bool keeps_hosted_identities() override { return context_ != nullptr; }
  devices::SignalAddressSources hosted_sources() override {
    if (!context_) return {};
    return devices::signal_address_sources(context_->cache, context_->backend);
  }
  // Hosted identities are applied inside the run's maintenance scope, whichever scope the run holds then.
  devices::HostedIdentityPlan plan_hosted_identities(std::vector<devices::HostedRecord> records) override {
    devices::HostedSignalFor signal_for =
        [weak = weak_](const devices::SignalMaintenanceScope& scope) -> std::optional<devices::HostedSignal> {
      auto c = weak.lock();
      if (!c || !scope) return std::nullopt;
      return hosted_signal(*c, *static_cast<const SignalMaintenanceGuard*>(scope.get()));
    };
    return devices::hosted_identity_plan(registry_.lock(), std::move(signal_for), std::move(records));
  }

  bool owner_alive() override { return weak_.lock() != nullptr; }
  bool spawn_detached(Task<void>& task) override {
    if (auto c = weak_.lock()) c->runtime()->spawn_detached(holding(c, std::move(task)));
    return true;
  }
  bool spawn_owned(Task<void>& task) override { return spawn_detached(task); }
  bool wants_identity_events() override {
    auto c = weak_.lock();
    return c && c->event_bus().wants(event_kind_index(EventType::DeviceIdentityChange));
  }
  void publish_identity_change(devices::DeviceIdentityChangeEvent event) override {
    if (auto c = weak_.lock()) c->event_bus().dispatch(ClientEvent{EventType::DeviceIdentityChange, std::move(event)});
  }
  // Until the send path installs its body, a re-issue is only noted.
  Task<void> reissue_tc_tokens(const Jid& user) override {
    auto c = weak_.lock();
    if (!c) co_return;
    auto body = c->routing().hooks.reissue_tc_tokens.get();
    if (!body) {
      platform::log::debug(kUsyncLog, "No trusted-contact token re-issue installed; skipped for {}",
                           RedactedJid(user).to_string());
      co_return;
    }
    co_await (*body)(c, user);
  }

 private:
  std::weak_ptr<Client> weak_;
  std::weak_ptr<devices::DeviceRegistry> registry_;
  std::shared_ptr<const store::Backend> backend_;
  std::shared_ptr<const persistence::SignalContext> context_;
  std::shared_ptr<zadazi::store::ChangeJournal> journal_;
};

// Rows left under a phone number follow a newly learned pairing to its LID, and the sessions after them. The
// Signal side lives in the client's device link, as long as the client.
Task<void> migrate_learned_rows(std::weak_ptr<Client> weak, std::weak_ptr<devices::DeviceRegistry> weak_registry,
                                devices::SignalSide& side, devices::LearnedMappings learned) {
  auto c = weak.lock();
  auto registry = weak_registry.lock();
  if (!c || !registry) co_return;
  co_await devices::migrate_device_registry_to_lid(*registry, std::move(learned), side);
}

std::shared_ptr<DevicesLink> make_devices(Client& client) {
  const auto& backend = client.impl().services.protocol_store;
  if (!backend) return nullptr;
  auto link = std::make_shared<DevicesLink>();
  link->lid_pn = client.caches().lid_pn();
  // The client's topology, which its LID-PN cache also journals to.
  link->topology = std::make_shared<devices::DeviceTopology>(client.caches().topology());
  link->registry = std::make_shared<devices::DeviceRegistry>(backend, link->lid_pn, link->topology);
  link->mapping = std::make_shared<devices::LidPnMapping>(backend, link->lid_pn);

  // The Signal side holds the client weakly: the registry lives inside it.
  std::weak_ptr<Client> weak = client.weak_from_this();
  link->signal_side = std::make_unique<ClientSignalSide>(client, link->registry);
  devices::SignalSide& side = *link->signal_side;
  std::weak_ptr<devices::DeviceRegistry> weak_registry = link->registry;
  link->mapping->set_registry_migration([weak, weak_registry, &side](devices::LearnedMappings learned) {
    return migrate_learned_rows(weak, weak_registry, side, std::move(learned));
  });
  auto round_trip = [weak](zadazi::iq::InfoQuery query) -> Task<std::expected<Node, DynError>> {
    auto c = weak.lock();
    if (!c) co_return std::unexpected(zadazi::base::make_error("client ownership unavailable during usync"));
    auto reply = co_await send_iq(c->routing().iq_link(), std::move(query));
    if (!reply) co_return std::unexpected(DynError(std::move(reply.error())));
    co_return Node(**reply);
  };
  auto next_sid = [weak] {
    auto c = weak.lock();
    return c ? c->generate_request_id() : std::string("usync");
  };
  link->sync = std::make_shared<devices::DeviceSync>(link->registry, link->mapping, std::move(round_trip),
                                                     std::move(next_sid), side);
  link->changes = std::make_shared<devices::DeviceChanges>(link->registry, side);

  // An outside store may be written by another process behind this journal: fan-outs are not kept then.
  const CacheConfig& config = client.impl().options.cache_config;
  link->dm =
      std::make_shared<devices::DmDevices>(link->registry, link->sync, *client.impl().services.runtime,
                                           config.dm_devices, !config.device_lists.store && !config.lid_pn.store);

  // The Signal operations of the call code look devices up here.
  std::weak_ptr<devices::DeviceSync> weak_sync = link->sync;
  client.signal_operations().set_device_lookup(
      [weak_sync](std::vector<Jid> users) -> Task<std::expected<std::vector<Jid>, std::string>> {
        auto sync = weak_sync.lock();
        if (!sync) co_return std::unexpected(std::string("no device registry is installed on this client"));
        auto got = co_await sync->get_devices_for_users(users);
        if (!got) co_return std::unexpected(got.error().alternate());
        co_return std::move(*got);
      });
  return link;
}

DeviceListNotificationEvent to_event(const zadazi::iq::DeviceNotification& n) {
  DeviceListNotificationEvent e;
  e.from = n.from;
  e.lid = n.lid;
  e.operation = static_cast<DeviceListNotificationEvent::Operation>(n.operation);
  for (const auto& d : n.devices) e.devices.push_back({d.jid.device, d.key_index});
  e.hash = n.hash;
  e.key_index_list = n.key_index_list;
  e.timestamp = n.timestamp;
  return e;
}

// One device's new key index; a device the stored list lacks is left alone.
Task<void> patch_device_update(DevicesLink& link, const Jid& user, const zadazi::iq::NotifiedDevice& device) {
  auto lease = co_await link.topology->acquire_lease();
  auto record = co_await link.registry->load_user_device_record_leased(user.user.view(), lease);
  if (!record) co_return;
  auto it = std::find_if(record->devices.begin(), record->devices.end(),
                         [&](const store::DeviceInfo& d) { return d.device_id == device.jid.device; });
  if (it == record->devices.end()) co_return;
  it->key_index = device.key_index;
  if (auto written = co_await link.registry->store_device_record(std::move(*record)); !written)
    platform::log::warn("orvalis::client::device_registry", "patch_device_update: failed to persist: {}",
                        written.error().alternate());
}

// An update that names the contact only by its hash: the contact's list is synced again.
Task<void> sync_contact_by_hash(Client& client, DevicesLink& link, std::optional<std::string> hash) {
  const auto number = hash ? zadazi::iq::contact_hash_number(*hash) : std::nullopt;
  if (!number) {
    platform::log::debug(kLog, "Device update with unusable contact hash (bytes={})",
                         hash ? std::to_string(hash->size()) : std::string("none"));
    co_return;
  }
  auto lid_user = co_await link.lid_pn->lid_for_contact_hash(*number);
  if (!lid_user) {
    platform::log::debug(kLog, "Device update for an unknown contact hash {}", *hash);
    co_return;
  }
  trigger_device_sync(client, Jid(*lid_user, zadazi::binary::JidServer::Lid), !offline_sync_done(client));
}

// The client is held until the sync ends.
Task<void> immediate_device_sync(std::shared_ptr<Client> /*owner*/, std::shared_ptr<DevicesLink> link, Jid user) {
  co_await link->registry->invalidate_device_cache(user.user.view());
  auto got = co_await link->sync->get_devices_for_users(std::span<const Jid>(&user, 1));
  if (!got) platform::log::warn(kSyncLog, "Immediate device sync failed: {}", got.error().alternate());
  link->pending->erase(user);
}

Task<void> flush_pending_device_syncs(std::shared_ptr<Client> client, ScopeRef scope) {
  // The settle delay races the connection's end: a retirement first leaves the queue for the next backlog.
  auto settled =
      co_await zadazi::runtime::runtime_timeout(*client->runtime(), std::chrono::seconds(2), wait_retired(scope));
  if (settled || scope_retired(scope)) co_return;
  DevicesLink* link = client_devices(*client);
  if (link == nullptr) co_return;
  std::vector<Jid> users = link->pending->take_all();
  if (users.empty()) co_return;
  platform::log::debug(kUsyncLog, "Flushing pending device sync for {} users", users.size());
  for (const auto& u : users) co_await link->registry->invalidate_device_cache(u.user.view());
  auto got = co_await link->sync->get_devices_for_users(users);
  if (got) {
    platform::log::debug(kUsyncLog, "Pending device sync completed: {} devices across {} users", got->size(),
                         users.size());
    co_return;
  }
  platform::log::warn(kUsyncLog, "Pending device sync failed, re-enqueueing {} users: {}", users.size(),
                      got.error().alternate());
  for (const auto& u : users) link->pending->insert(u);
}

}  // namespace

void spawn_pending_device_sync_flush(std::shared_ptr<Client> client, ScopeRef scope) {
  auto* runtime = client->runtime().get();
  runtime->spawn_detached(flush_pending_device_syncs(std::move(client), std::move(scope)));
}

bool PendingDeviceSyncs::insert(const Jid& user) {
  std::lock_guard lock(lock_);
  if (std::find(users_.begin(), users_.end(), user) != users_.end()) return false;
  users_.push_back(user);
  return true;
}

void PendingDeviceSyncs::erase(const Jid& user) {
  std::lock_guard lock(lock_);
  std::erase(users_, user);
}

std::vector<Jid> PendingDeviceSyncs::take_all() {
  std::lock_guard lock(lock_);
  return std::exchange(users_, {});
}

std::vector<Jid> PendingDeviceSyncs::users() const {
  std::lock_guard lock(lock_);
  return users_;
}

void trigger_device_sync(Client& client, const Jid& user, bool offline) {
  DevicesLink* link = client_devices(client);
  if (link == nullptr) return;
  const Jid bare = user.to_non_ad();
  if (!link->pending->insert(bare)) return;
  if (offline) {
    platform::log::debug(kSyncLog, "Queueing {} for pending device sync (offline)", RedactedJid(bare).to_string());
    return;
  }
  platform::log::debug(kSyncLog, "Triggering immediate device sync for {}", RedactedJid(bare).to_string());
  client.runtime()->spawn_detached(immediate_device_sync(client.shared_from_this(), client.impl().devices, bare));
}

DevicesLink* client_devices(Client& client) {
  auto& impl = client.impl();
  std::call_once(impl.devices_once, [&] { impl.devices = make_devices(client); });
  return impl.devices.get();
}

Task<std::expected<std::vector<Jid>, DynError>> get_user_devices(Client& client, std::vector<Jid> users) {
  DevicesLink* link = client_devices(client);
  if (link == nullptr) co_return std::unexpected(zadazi::base::make_error("client has no device registry"));
  auto got = co_await link->sync->get_user_devices(std::move(users), false);
  if (!got) co_return std::unexpected(std::move(got.error()));
  co_return std::move(got->first);
}

Task<bool> handle_devices_notification(Client& client, const Node& notification) {
  const auto* type = notification.attr("type");
  if (type == nullptr || type->as_str().view() != "devices") co_return false;
  DevicesLink* link = client_devices(client);
  if (link == nullptr) co_return false;
  auto parsed = zadazi::iq::parse_device_notification(notification);
  if (!parsed) {
    platform::log::warn(kLog, "Failed to parse device notification: {}", parsed.error().text);
    co_return true;
  }
  const auto& n = *parsed;
  if (auto pair = n.lid_pn_pair()) {
    auto added = co_await add_lid_pn_mapping(client, pair->first, pair->second,
                                             zadazi::store::LearningSource::DeviceNotification);
    if (!added)
      platform::log::warn(kLog, "Failed to add LID-PN mapping from device notification: {}", added.error().alternate());
  }
  if (platform::log::level_admitted(platform::log::Level::Debug)) {
    std::vector<std::uint16_t> ids;
    for (const auto& d : n.devices) ids.push_back(d.jid.device);
    const auto type = n.operation == zadazi::iq::DeviceOperation::Add      ? handlers::DeviceNotificationType::Add
                      : n.operation == zadazi::iq::DeviceOperation::Remove ? handlers::DeviceNotificationType::Remove
                                                                           : handlers::DeviceNotificationType::Update;
    platform::log::debug(kLog, "{}", handlers::device_notification_line(RedactedJid(n.from).to_string(), type, ids));
  }
  const Jid user = n.from.to_non_ad();
  if (n.operation == zadazi::iq::DeviceOperation::Update && n.devices.empty())
    co_await sync_contact_by_hash(client, *link, n.hash);
  for (const auto& d : n.devices) {
    switch (n.operation) {
      case zadazi::iq::DeviceOperation::Add:
        co_await link->changes->patch_device_add(user, d.jid, d.key_index, n.key_index_list);
        break;
      case zadazi::iq::DeviceOperation::Remove:
        co_await link->changes->patch_device_remove(user, d.jid.device);
        break;
      case zadazi::iq::DeviceOperation::Update:
        co_await patch_device_update(*link, user, d);
        break;
    }
  }
  if (client.event_bus().wants(event_kind_index(EventType::DeviceListNotification)))
    client.event_bus().dispatch(ClientEvent{EventType::DeviceListNotification, to_event(n)});
  co_return true;
}

std::optional<devices::HostedSignal> hosted_signal(Client& client, const SignalMaintenanceGuard& scope) {
  const auto context = client.signal_operations().signal_context();
  if (!context || !context->cache || !context->rows || !context->backend) return std::nullopt;
  std::weak_ptr<Client> weak = client.weak_from_this();
  devices::HostedSignal signal;
  signal.cache = context->cache;
  signal.rows = context->rows;
  signal.runtime = client.runtime().get();
  signal.scope_current = [weak, &scope] {
    auto c = weak.lock();
    return c && signal_scope_current(*c, scope);
  };
  signal.flush = [weak]() -> Task<std::expected<void, DynError>> {
    auto c = weak.lock();
    if (!c) co_return std::unexpected(zadazi::base::make_error("client ownership unavailable during ADV publication"));
    auto flushed = co_await c->signal_operations().flush_signal_cache_coalesced();
    if (!flushed) co_return std::unexpected(zadazi::base::make_error("{}", flushed.error().message));
    co_return std::expected<void, DynError>{};
  };
  signal.own_addresses = [weak]() -> std::pair<std::optional<Jid>, std::optional<Jid>> {
    auto c = weak.lock();
    if (!c) return {};
    auto snapshot = c->persistence().device_snapshot();
    return {snapshot->row.pn, snapshot->row.lid};
  };
  signal.sources = devices::signal_address_sources(context->cache, context->backend);
  signal.now_ms = [weak] {
    auto c = weak.lock();
    return c ? c->wall_clock_ms() : std::int64_t{0};
  };
  return signal;
}

void install_devices(Client& client) {
  client.routing().hooks.set_notification(
      handlers::NotificationType::Devices,
      [](std::shared_ptr<Client> c, SharedNode n, NotificationContext) -> Task<bool> {
        // Without a registry the ack is withheld, so the server redelivers the change later.
        const bool handled = co_await handle_devices_notification(*c, *n);
        co_return handled;
      });
}

}  // namespace orvalis::client
