#include <algorithm>
#include <limits>
#include <utility>

#include "internal/client_send_context.h"
#include "internal/prepared_send.h"
#include "message_schema/device_identity.schema.h"
#include "message_schema/message.schema.h"
#include "orvalis/client/client.h"
#include "orvalis/client/client_caches.h"
#include "orvalis/client/client_signal_operations.h"
#include "orvalis/client/e2e_sessions.h"
#include "orvalis/client/group_routing.h"
#include "orvalis/client/devices_link.h"
#include "orvalis/devices/device_registry.h"
#include "orvalis/devices/retry_session.h"
#include "orvalis/message/address_locks.h"
#include "orvalis/persistence/device_accessors.h"
#include "orvalis/persistence/persistence_manager.h"
#include "orvalis/send/retry_handling.h"
#include "orvalis/store/protocol_backend.h"
#include "platform/log/log.h"

namespace orvalis::send {

namespace {

using client::Client;
using zadazi::base::DynError;
using zadazi::base::make_error;
using zadazi::binary::Jid;
using zadazi::binary::JidServer;
using zadazi::runtime::Task;
using zadazi::send::RetryRoute;

std::optional<std::uint64_t> recreation_bound(std::uint64_t capacity) {
  if (capacity == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  return capacity;
}

std::optional<message_schema::ADVSignedDeviceIdentity> account_identity(Client& client) {
  auto snapshot = client.persistence().device_snapshot();
  if (!snapshot || !snapshot->row.account) return std::nullopt;
  auto decoded = message_schema::ADVSignedDeviceIdentity::decode(*snapshot->row.account);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

zadazi::send::SendingIdentityRole role_of(Client& client) {
  return persistence::sending_identity_role(client.persistence()) == persistence::SendingIdentityRole::Companion
             ? zadazi::send::SendingIdentityRole::Companion
             : zadazi::send::SendingIdentityRole::Unknown;
}

std::string store_error_text(const store::StoreError& error) { return store::error_chain(error); }

// The repairs' view of one device's session: its address's lock, the Signal cache and the base-key rows.
class ClientRetrySessionSide final : public devices::RetrySessionSide {
 public:
  ClientRetrySessionSide(Client& client, RetryHandling& handling, const Jid& device)
      : client_(client), handling_(handling), address_(message::signal_address_of(device)) {}

  Task<std::shared_ptr<void>> lock_session(std::string address) override {
    co_return co_await send_internal::hold_lock(client_.caches().address_locks().get_or_init(address));
  }
  Task<std::expected<std::optional<devices::RetrySessionFacts>, DynError>> load_session(std::string address) override {
    auto context = client_.signal_operations().signal_context();
    if (!context) co_return std::unexpected(make_error("the client's store does not keep Signal state"));
    auto loaded = co_await context->cache->load_session_for_checkout(*context->rows, address_of(address));
    if (!loaded) co_return std::unexpected(make_error("{}", loaded.error().message));
    if (!*loaded) co_return std::optional<devices::RetrySessionFacts>{};
    const auto& record = **loaded;
    devices::RetrySessionFacts facts;
    if (auto id = record.remote_registration_id())
      facts.remote_registration_id = *id;
    else
      facts.remote_registration_id = std::unexpected(make_error("{}", id.error().message()));
    if (auto key = record.serialized_base_key())
      facts.base_key = std::move(*key);
    else
      facts.base_key = std::unexpected(make_error("{}", key.error().message()));
    co_return std::optional<devices::RetrySessionFacts>(std::move(facts));
  }
  Task<std::expected<bool, DynError>> has_session(std::string address) override {
    auto context = client_.signal_operations().signal_context();
    if (!context) co_return std::unexpected(make_error("the client's store does not keep Signal state"));
    auto loaded = co_await context->cache->load_session_for_checkout(*context->rows, address_of(address));
    if (!loaded) co_return std::unexpected(make_error("{}", loaded.error().message));
    co_return loaded->has_value() && (*loaded)->current.has_value();
  }
  Task<void> delete_session(std::string address) override {
    co_await client_.caches().signal_cache()->delete_session(address_of(address));
  }
  Task<std::expected<void, DynError>> save_base_key(std::string address, std::string message_id,
                                                    std::vector<std::uint8_t> base_key) override {
    auto store = client_.persistence().backend();
    if (!store) co_return std::unexpected(make_error("no protocol store behind the client"));
    auto saved = co_await store->save_base_key(address, message_id, base_key);
    if (!saved) co_return std::unexpected(make_error("{}", store_error_text(saved.error())));
    co_return std::expected<void, DynError>{};
  }
  Task<std::expected<std::optional<std::vector<std::uint8_t>>, DynError>> get_base_key(
      std::string address, std::string message_id) override {
    auto store = client_.persistence().backend();
    if (!store) co_return std::unexpected(make_error("no protocol store behind the client"));
    auto kept = co_await store->get_base_key(address, message_id);
    if (!kept) co_return std::unexpected(make_error("{}", store_error_text(kept.error())));
    if (!*kept) co_return std::optional<std::vector<std::uint8_t>>{};
    co_return std::optional<std::vector<std::uint8_t>>((*kept)->to_vector());
  }
  Task<std::expected<void, DynError>> delete_base_key(std::string address, std::string message_id) override {
    auto store = client_.persistence().backend();
    if (!store) co_return std::unexpected(make_error("no protocol store behind the client"));
    auto gone = co_await store->delete_base_key(address, message_id);
    if (!gone) co_return std::unexpected(make_error("{}", store_error_text(gone.error())));
    co_return std::expected<void, DynError>{};
  }
  Task<void> flush_signal_cache_logged(std::string label, std::optional<std::string> detail) override {
    co_await flush_logged(client_, label, detail);
  }
  Task<std::optional<std::uint64_t>> last_recreation(Jid device) override {
    co_return co_await handling_.last_recreation(device);
  }
  Task<void> set_last_recreation(Jid device, std::uint64_t at) override {
    co_await handling_.set_last_recreation(device, at);
  }
  std::uint64_t monotonic_now_ns() override {
    const auto n = client_.runtime()->now().count();
    return n < 0 ? 0 : static_cast<std::uint64_t>(n);
  }

  static Task<void> flush_logged(Client& client, std::string label, std::optional<std::string> detail) {
    auto flushed = co_await client.signal_operations().flush_signal_cache_coalesced();
    if (!flushed) {
      if (detail)
        platform::log::warn(kRetryLog, "Signal cache flush ({}: {}) failed: {}", label, *detail,
                            flushed.error().message);
      else
        platform::log::warn(kRetryLog, "Signal cache flush ({}) failed: {}", label, flushed.error().message);
    }
  }

 private:
  // A side serves the repairs of one device: every address it is given is that device's.
  zadazi::libsignal::core::ProtocolAddress address_of(const std::string&) const { return address_; }

  Client& client_;
  RetryHandling& handling_;
  zadazi::libsignal::core::ProtocolAddress address_;
};

// The status route: the sender-key message again with the distribution required for the one device.
Task<std::expected<void, DynError>> status_resend(Client& client, const zadazi::send::RetryResendRequest& r) {
  auto snapshot = client.persistence().device_snapshot();
  const std::optional<Jid> own_pn = snapshot ? snapshot->row.pn : std::nullopt;
  const std::optional<Jid> own_lid = snapshot ? snapshot->row.lid : std::nullopt;
  const std::string chat_text = zadazi::binary::format_jid(r.chat);
  auto chat_lock = co_await send_internal::lock_group_sender_key(client, chat_text);
  auto stores = send_internal::ClientSendStores::of(client);
  if (!stores) co_return std::unexpected(make_error("the client's store does not keep Signal state"));
  send_internal::ClientSendContext context(client);
  zadazi::group_routing::GroupRoutingInfo routing;
  routing.addressing_mode = zadazi::group_routing::AddressingMode::Lid;
  routing.participants.push_back(r.device.to_non_ad());
  const auto adv = account_identity(client);
  auto encrypted = co_await zadazi::send::encrypt_status_retry(*client.runtime(), context, *stores,
                                                               adv ? &*adv : nullptr, own_pn, own_lid, routing, r);
  if (!encrypted) {
    if (const auto* required =
            zadazi::base::find_in_chain<zadazi::send::RequiredSenderKeyDistributionError>(encrypted.error())) {
      if (auto* link = client::client_devices(client); link && link->registry)
        for (const auto& user : required->stale_device_users) co_await link->registry->invalidate_device_cache(user);
    }
    co_return std::unexpected(std::move(encrypted.error()));
  }
  if (auto committed = co_await client::flush_signal_state(client); !committed)
    co_return std::unexpected(DynError(std::move(committed.error())));
  if (auto sent = co_await client.send_node(encrypted->node); !sent)
    co_return std::unexpected(DynError(std::move(sent.error())));
  auto tracking = send_internal::sender_key_tracking(client);
  if (!encrypted->tracked_targets.empty()) {
    auto marked = co_await tracking.update_sender_key_devices(chat_text, encrypted->tracked_targets, true, false);
    if (!marked) platform::log::warn(kRetryLog, "Failed to record the status sender key's holders: {}",
                                     store_error_text(marked.error()));
  }
  chat_lock.reset();
  if (auto* link = client::client_devices(client); link && link->registry)
    for (const auto& user : encrypted->stale_device_users) co_await link->registry->invalidate_device_cache(user);
  co_return std::expected<void, DynError>{};
}

}  // namespace

RetryHandling::RetryHandling(zadazi::runtime::Runtime& runtime, const client::CacheLimits& recreations)
    : recreations_(runtime, {recreation_bound(recreations.capacity), recreations.time_to_live, std::nullopt, nullptr}) {}

bool RetryHandling::begin(const std::string& key) {
  std::lock_guard lock(mutex_);
  return in_flight_.insert(key).second;
}

void RetryHandling::end(const std::string& key) {
  std::lock_guard lock(mutex_);
  in_flight_.erase(key);
}

std::size_t RetryHandling::in_flight() const {
  std::lock_guard lock(mutex_);
  return in_flight_.size();
}

void RetryHandling::set_admission(RetryAdmission policy) {
  std::lock_guard lock(mutex_);
  admission_ = policy ? std::make_shared<const RetryAdmission>(std::move(policy)) : nullptr;
}

std::shared_ptr<const RetryAdmission> RetryHandling::admission() const {
  std::lock_guard lock(mutex_);
  return admission_;
}

Task<std::optional<std::uint64_t>> RetryHandling::last_recreation(const Jid& device) {
  co_return co_await recreations_.get(device);
}

Task<void> RetryHandling::set_last_recreation(const Jid& device, std::uint64_t at) {
  co_await recreations_.insert(device, at);
}

std::unique_ptr<devices::RetrySessionSide> client_retry_session_side(Client& client, RetryHandling& handling,
                                                                   const Jid& device) {
  return std::make_unique<ClientRetrySessionSide>(client, handling, device);
}

Task<void> flush_signal_cache_logged(Client& client, const std::string& label) {
  co_await ClientRetrySessionSide::flush_logged(client, label, std::nullopt);
}

Task<std::expected<void, DynError>> retry_resend(Client& client, const zadazi::send::RetryResendRequest& request) {
  if (request.message.group_history_message)
    // The group's history policy is not at hand here: a history message is never sent again unchecked.
    co_return std::unexpected(make_error("group history policy is not available to the retry resend"));
  if (request.route == RetryRoute::Status) co_return co_await status_resend(client, request);

  const std::vector<Jid> devices{request.device};
  if (auto sessions = co_await client::ensure_e2e_sessions_for(client, devices); !sessions)
    co_return std::unexpected(std::move(sessions.error()));

  std::optional<zadazi::binary::Node> stanza;
  {
    // Device 0 of the user first, then the device: the order every other taker of both uses.
    message::AddressLock primary_lock;
    if (request.device.device != 0)
      primary_lock = co_await message::lock_primary_device_address(client.caches().address_locks(), request.device);
    auto device_lock = co_await client.caches().address_locks().lock(message::signal_address_of(request.device));
    auto stores = send_internal::ClientSendStores::of(client);
    if (!stores) co_return std::unexpected(make_error("the client's store does not keep Signal state"));
    const auto adv = account_identity(client);
    auto built = co_await zadazi::send::encrypt_retry_resend(*stores, role_of(client), adv ? &*adv : nullptr, request);
    if (!built) co_return std::unexpected(std::move(built.error()));
    stanza = std::move(*built);
  }
  // The advanced session is durable before the stanza leaves; a failed commit sends nothing.
  if (auto committed = co_await client::flush_signal_state(client); !committed)
    co_return std::unexpected(DynError(std::move(committed.error())));
  if (auto sent = co_await client.send_node(*stanza); !sent) co_return std::unexpected(DynError(std::move(sent.error())));
  co_return std::expected<void, DynError>{};
}

}  // namespace orvalis::send
