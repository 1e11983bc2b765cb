// The client as the core's send code sees it: the eleven ClientContext operations forwarded to the
// client's own operations, and the account's Signal stores (the client's Signal adapter) with their
// per-name sender-key locks.
#pragma once

#include <zadazi/runtime/semaphore.h>

#include <array>
#include <atomic>
#include <memory>

#include "zadazi/send/client_context.h"

namespace orvalis::client {
class Client;
}
namespace orvalis::persistence {
class SignalAdapter;
}

namespace orvalis::send_internal {

// A held async lock and the mutex it belongs to, released together.
[[nodiscard]] zadazi::runtime::Task<zadazi::send::HeldLock> hold_lock(
    std::shared_ptr<zadazi::runtime::AsyncMutex> mutex);

class ClientSendContext final : public zadazi::send::ClientContext {
 public:
  explicit ClientSendContext(client::Client& client) : client_(client) {}

  zadazi::send::SendingIdentityRole sending_identity_role() override;
  zadazi::runtime::Task<std::expected<std::vector<zadazi::binary::Jid>, zadazi::base::DynError>> get_user_devices(
      std::vector<zadazi::binary::Jid> users) override;
  zadazi::runtime::Task<std::expected<zadazi::send::PreKeyBundleMap, zadazi::base::DynError>> fetch_prekeys(
      std::vector<zadazi::binary::Jid> devices) override;
  zadazi::runtime::Task<std::expected<zadazi::prekeys::PreKeyFetchResponse, zadazi::base::DynError>>
  fetch_prekeys_detailed(std::vector<zadazi::binary::Jid> devices) override;
  zadazi::runtime::Task<std::expected<void, zadazi::base::DynError>> check_prekey_bundle_authenticity(
      zadazi::binary::Jid device, const zadazi::keys::PreKeyBundle& bundle) override;
  zadazi::runtime::Task<
      std::expected<std::shared_ptr<const zadazi::group_routing::GroupRoutingInfo>, zadazi::base::DynError>>
  group_info(zadazi::binary::Jid group) override;
  zadazi::runtime::Task<std::optional<std::string>> lookup_lid_for_pn(std::string pn_user) override;
  void spawn_identity_change(const zadazi::binary::Jid& device) override;
  void spawn_identity_change_with_details(const zadazi::binary::Jid& device,
                                          const zadazi::libsignal::protocol::IdentityChange& change) override;
  void record_send_stat(std::uint16_t kind, std::uint16_t detail, std::uint64_t amount) override;
  zadazi::runtime::Task<zadazi::send::HeldLock> lock_device_sessions(std::vector<zadazi::binary::Jid> devices) override;

  // Counters 1 to 5 of the send statistics.
  [[nodiscard]] std::uint64_t counter(std::size_t n) const noexcept { return counters_[n - 1].load(); }

 private:
  client::Client& client_;
  std::array<std::atomic<std::uint64_t>, 5> counters_{};
};

class ClientSendStores final : public zadazi::send::SendStores {
 public:
  explicit ClientSendStores(std::shared_ptr<persistence::SignalAdapter> adapter) : adapter_(std::move(adapter)) {}
  // None when the client's store keeps no Signal state.
  [[nodiscard]] static std::unique_ptr<ClientSendStores> of(client::Client& client);

  zadazi::libsignal::protocol::SessionStore& sessions() override;
  zadazi::libsignal::protocol::IdentityKeyStore& identities() override;
  zadazi::libsignal::protocol::SenderKeyStore& sender_keys() override;
  zadazi::runtime::Task<zadazi::send::HeldLock> lock_sender_key(std::string name) override;
  zadazi::runtime::Task<zadazi::send::HeldLock> lock_sender_key_setup(std::string name) override;
  std::unique_ptr<zadazi::send::SendStores> clone_box() override;

 private:
  std::shared_ptr<persistence::SignalAdapter> adapter_;
};

}  // namespace orvalis::send_internal
