#include "orvalis/client/prekeys_link.h"

#include <orvalis/pair/prekey_upload.h>
#include <zadazi/prekeys/prekey_upload.h>

#include "internal/client_impl.h"
#include "internal/prekeys_state.h"
#include "orvalis/client/offline_sync.h"
#include "orvalis/client/routing_state.h"
#include "orvalis/core/event_bus.h"
#include "orvalis/core/lifecycle.h"
#include "orvalis/requests/iq_request.h"
#include "platform/log/log.h"

namespace orvalis::client {

using zadazi::binary::Node;
using zadazi::runtime::Task;

PreKeysState& prekeys_state(Client& client) {
  auto& impl = client.impl();
  std::call_once(impl.prekeys_once, [&] { impl.prekeys = std::make_shared<PreKeysState>(); });
  return *impl.prekeys;
}

std::shared_ptr<const store::Backend> key_store(Client& client) {
  if (const auto& protocol = client.impl().services.protocol_store) return protocol;
  return client.persistence().backend();
}

namespace {

// The upload's seam over the client: its store, device record, request layer and login bit.
class UploadHost final : public pair::PreKeyUploadHost {
 public:
  UploadHost(Client& client, std::shared_ptr<const store::Backend> store) : client_(client), store_(std::move(store)) {}
  zadazi::runtime::Runtime& runtime() override { return *client_.runtime(); }
  std::shared_ptr<const persistence::DeviceRecord> device_snapshot() const override {
    return client_.persistence().device_snapshot();
  }
  const store::SignalBackend& signal_store() const override { return *store_; }
  Task<void> apply_device_command(persistence::DeviceCommand command) override {
    co_await client_.persistence().process_device_command(std::move(command));
  }
  Task<store::StoreResult<void>> flush_device() override { co_return co_await client_.persistence().flush(); }
  Task<void> mark_server_has_prekeys() override {
    co_await client_.persistence().modify([](persistence::DeviceRecord& d) { d.row.server_has_prekeys = true; });
  }
  Task<std::expected<Node, IqError>> execute_iq(zadazi::iq::InfoQuery query) override {
    auto reply = co_await send_iq(client_.routing().iq_link(), std::move(query));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return Node(**reply);
  }
  bool logged_in() const override { return (client_.lifecycle().snapshot() & snapshot_bit::LoggedIn) != 0; }

 private:
  Client& client_;
  std::shared_ptr<const store::Backend> store_;
};

bool reports_failures(Client& client) {
  const auto bits = client.lifecycle().snapshot();
  return (bits & snapshot_bit::Driven) != 0 && (bits & snapshot_bit::ExpectedDisconnect) == 0;
}

bool server_has_prekeys(Client& client) { return client.persistence().device_snapshot()->row.server_has_prekeys; }

// Runs the post-login upload after each Connected event.
class LoginWatcher final : public EventHandler {
 public:
  explicit LoginWatcher(std::weak_ptr<Client> client) : client_(std::move(client)) {}
  void handle_event(const std::shared_ptr<const ClientEvent>& event) override {
    if (event->type != EventType::Connected) return;
    auto client = client_.lock();
    if (!client) return;
    client->runtime()->spawn_detached(upload_pre_keys_after_login(client));
  }

 private:
  std::weak_ptr<Client> client_;
};

Task<bool> handle_encrypt_notification(std::shared_ptr<Client> client, SharedNode node, NotificationContext) {
  const Node* count = node->child_by_tag("count");
  const Node* pq_count = node->child_by_tag("pq_count");
  if (count != nullptr) {
    co_await client->persistence().modify([](persistence::DeviceRecord& d) { d.row.server_has_prekeys = false; });
    client->runtime()->spawn_detached(upload_pre_keys_on_low_count(client));
    co_return true;
  }
  if (pq_count != nullptr) {
    platform::log::debug(kPreKeysLog, "encrypt notification carried only <pq_count>; no PQ prekeys to upload");
    co_return true;
  }
  const auto* children = node->children();
  const Node* first = children != nullptr && !children->empty() ? &children->front() : nullptr;
  platform::log::warn(kPreKeysLog, "Unhandled encrypt notification child: {}",
                      first != nullptr ? std::string(first->tag.view()) : std::string("none"));
  co_return true;
}

}  // namespace

void install_prekeys(Client& client) {
  client.routing().hooks.set_notification(handlers::NotificationType::Encrypt, handle_encrypt_notification);
  (void)client.event_bus().subscribe(EventMask::of({EventType::Connected}),
                                     std::make_shared<LoginWatcher>(client.weak_from_this()));
}

Task<void> upload_pre_keys_after_login(std::shared_ptr<Client> client) {
  auto& state = prekeys_state(*client);
  auto guard = co_await state.prekey_lock.lock();
  if (server_has_prekeys(*client)) {
    platform::log::debug(kPreKeysLog, "Server has prekeys (persisted flag), skipping login upload.");
    co_return;
  }
  auto store = key_store(*client);
  if (!store) {
    platform::log::warn(kPreKeysLog, "Failed to upload pre-keys during startup: {}", "no key store");
    co_return;
  }
  platform::log::info(kPreKeysLog, "Server missing prekeys (persisted flag), uploading.");
  UploadHost host(*client, std::move(store));
  auto uploaded = co_await pair::upload_pre_keys(host, zadazi::prekeys::kDefaultWantedPreKeys, true);
  if (!uploaded && reports_failures(*client))
    platform::log::warn(kPreKeysLog, "Failed to upload pre-keys during startup: {}", uploaded.error().message());
}

Task<void> upload_pre_keys_on_low_count(std::shared_ptr<Client> client) {
  // The backlog first: keys it consumes are counted before the refill is planned.
  const auto token = client->connection_token();
  co_await wait_offline_sync(client);
  if (token.is_cancelled()) {
    platform::log::info(kPreKeysLog, "Pre-key upload skipped: disconnected during offline delivery wait");
    co_return;
  }
  auto& state = prekeys_state(*client);
  auto guard = co_await state.prekey_lock.lock();
  if (server_has_prekeys(*client)) {
    platform::log::debug(kPreKeysLog, "Pre-key upload already completed by another task, skipping");
    co_return;
  }
  auto store = key_store(*client);
  if (!store) co_return;
  UploadHost host(*client, std::move(store));
  auto uploaded = co_await pair::upload_pre_keys_with_retry(host, zadazi::prekeys::kDefaultWantedPreKeys, true);
  if (!uploaded)
    platform::log::warn(kPreKeysLog, "Failed to upload pre-keys after prekey_low notification: {}",
                        uploaded.error().message());
}

Task<std::expected<void, pair::PreKeyUploadError>> upload_pre_keys_forced(Client& client) {
  auto store = key_store(client);
  if (!store) co_return std::unexpected(pair::PreKeyUploadError::failed("no key store"));
  UploadHost host(client, std::move(store));
  co_return co_await pair::upload_pre_keys_with_retry(host, zadazi::prekeys::kDefaultWantedPreKeys, true);
}

}  // namespace orvalis::client
