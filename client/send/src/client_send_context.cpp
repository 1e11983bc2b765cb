#include "internal/client_send_context.h"

#include <utility>

#include "orvalis/client/client.h"
#include "orvalis/client/client_caches.h"
#include "orvalis/client/client_signal_operations.h"
#include "orvalis/client/devices_link.h"
#include "orvalis/client/group_routing.h"
#include "orvalis/client/prekeys_link.h"
#include "orvalis/client/session_establishment.h"
#include "orvalis/core/client_error.h"
#include "orvalis/persistence/device_accessors.h"
#include "orvalis/persistence/signal_adapter.h"
#include "orvalis/send/e2e_send.h"
#include "zadazi/store/lid_pn_cache.h"

namespace orvalis::send_internal {

using zadazi::base::DynError;
using zadazi::binary::Jid;
using zadazi::runtime::Task;
using zadazi::send::HeldLock;

Task<HeldLock> hold_lock(std::shared_ptr<zadazi::runtime::AsyncMutex> mutex) {
  auto guard = co_await mutex->lock();
  struct Held {
    std::shared_ptr<zadazi::runtime::AsyncMutex> mutex;  // outlives the guard (declared first)
    zadazi::runtime::MutexGuard guard;
  };
  co_return std::make_shared<Held>(Held{std::move(mutex), std::move(guard)});
}

zadazi::send::SendingIdentityRole ClientSendContext::sending_identity_role() {
  const auto role = persistence::sending_identity_role(client_.persistence());
  return role == persistence::SendingIdentityRole::Companion ? zadazi::send::SendingIdentityRole::Companion
                                                             : zadazi::send::SendingIdentityRole::Unknown;
}

Task<std::expected<std::vector<Jid>, DynError>> ClientSendContext::get_user_devices(std::vector<Jid> users) {
  std::vector<Jid> bare;
  bare.reserve(users.size());
  for (const auto& u : users) bare.push_back(u.to_non_ad());
  co_return co_await client::get_user_devices(client_, std::move(bare));
}

Task<std::expected<zadazi::send::PreKeyBundleMap, DynError>> ClientSendContext::fetch_prekeys(
    std::vector<Jid> devices) {
  auto fetched = co_await client::fetch_prekeys(client_, std::move(devices));
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  co_return std::move(fetched->bundles);
}

Task<std::expected<zadazi::prekeys::PreKeyFetchResponse, DynError>> ClientSendContext::fetch_prekeys_detailed(
    std::vector<Jid> devices) {
  auto fetched = co_await client::fetch_prekeys(client_, std::move(devices));
  if (fetched) co_return std::move(*fetched);
  // A refusal of the whole request reaches the core as its own pre-key fetch error.
  DynError error = std::move(fetched.error());
  const auto* iq = error.downcast_ref<client::IqError>();
  if (const auto* client_error = error.downcast_ref<client::ClientError>(); !iq && client_error)
    iq = client_error->iq_error();
  if (iq && iq->server_error())
    co_return std::unexpected(
        DynError(zadazi::send::PrekeyFetchError{iq->server_error()->code, iq->server_error()->text}));
  co_return std::unexpected(std::move(error));
}

Task<std::expected<void, DynError>> ClientSendContext::check_prekey_bundle_authenticity(
    Jid device, const zadazi::keys::PreKeyBundle& bundle) {
  auto checked = co_await client::check_prekey_bundle_authenticity(client_, device, bundle);
  if (!checked) co_return std::unexpected(DynError(std::move(checked.error())));
  co_return std::expected<void, DynError>{};
}

Task<std::expected<std::shared_ptr<const zadazi::group_routing::GroupRoutingInfo>, DynError>>
ClientSendContext::group_info(Jid group) {
  auto info = co_await client::query_group_info_cached(client_, std::move(group), false);
  if (!info) co_return std::unexpected(DynError(std::move(info.error())));
  co_return std::move(*info);
}

Task<std::optional<std::string>> ClientSendContext::lookup_lid_for_pn(std::string pn_user) {
  co_return co_await client_.caches().lid_pn()->get_lid_for_pn(std::move(pn_user));
}

void ClientSendContext::spawn_identity_change(const Jid& device) {
  zadazi::libsignal::protocol::IdentityChange change;
  change.kind = 1;
  client::spawn_user_background_task(client_, device, change);
}

void ClientSendContext::spawn_identity_change_with_details(const Jid& device,
                                                           const zadazi::libsignal::protocol::IdentityChange& change) {
  client::spawn_user_background_task(client_, device, change);
}

void ClientSendContext::record_send_stat(std::uint16_t kind, std::uint16_t, std::uint64_t amount) {
  if (amount == 0) return;
  std::size_t slot = 0;
  switch (kind) {
    case 0:
      slot = 0;
      break;
    case 1:
    case 2:
      slot = 1;
      break;
    case 3:
    case 4:
      slot = 2;
      break;
    case 5:
      slot = 3;
      break;
    case 6:
      slot = 4;
      break;
    default:
      return;
  }
  counters_[slot].fetch_add(amount, std::memory_order_relaxed);
}

Task<HeldLock> ClientSendContext::lock_device_sessions(std::vector<Jid> devices) {
  if (devices.empty()) co_return nullptr;
  std::vector<Jid> mapped;
  mapped.reserve(devices.size());
  for (auto& d : devices) mapped.push_back(co_await client_.signal_operations().resolve_lid_jid(std::move(d)));
  send::extend_with_user_jids_of_devices(mapped);
  co_return co_await send::lock_device_sessions(client_, std::move(mapped));
}

std::unique_ptr<ClientSendStores> ClientSendStores::of(client::Client& client) {
  auto context = client.signal_operations().signal_context();
  if (!context) return nullptr;
  return std::make_unique<ClientSendStores>(std::make_shared<persistence::SignalAdapter>(std::move(context)));
}

zadazi::libsignal::protocol::SessionStore& ClientSendStores::sessions() { return *adapter_; }
zadazi::libsignal::protocol::IdentityKeyStore& ClientSendStores::identities() { return *adapter_; }
zadazi::libsignal::protocol::SenderKeyStore& ClientSendStores::sender_keys() { return *adapter_; }

Task<HeldLock> ClientSendStores::lock_sender_key(std::string name) {
  co_return co_await hold_lock(adapter_->context()->cache->sender_key_lock(name));
}
Task<HeldLock> ClientSendStores::lock_sender_key_setup(std::string name) {
  co_return co_await hold_lock(adapter_->context()->cache->sender_key_lock(name + "::setup"));
}

std::unique_ptr<zadazi::send::SendStores> ClientSendStores::clone_box() {
  return std::make_unique<ClientSendStores>(std::make_shared<persistence::SignalAdapter>(adapter_->context()));
}

}  // namespace orvalis::send_internal
