// The Signal operations the client offers to components outside the message pipeline (the call code): the
// steps they are made of, over the client's caches and its Signal store, which is the persistence manager's
// store contract. When the manager's store is not the whole contract, every step that needs one fails with
// an internal error; the device lookup is the device registry's, installed by it, and fails the same way
// until then.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "orvalis/client/client_caches.h"
#include "orvalis/message/decrypt.h"
#include "orvalis/persistence/signal_adapter.h"
#include "orvalis/store/backend.h"
#include "zadazi/crypto/random.h"
#include "zadazi/store/signal_operations.h"

namespace orvalis::client {

inline constexpr std::string_view kNoSignalStore = "the client's store does not keep Signal state";
inline constexpr std::string_view kNoDeviceLookup = "no device registry is installed on this client";

class ClientSignalOperations final : public zadazi::store::SignalOperationsHost,
                                     public zadazi::store::LidMigrationHost {
 public:
  using DeviceLookup =
      std::function<zadazi::runtime::Task<std::expected<std::vector<zadazi::binary::Jid>, std::string>>(
          std::vector<zadazi::binary::Jid>)>;

  ClientSignalOperations(ClientCaches& caches, std::shared_ptr<persistence::PersistenceManager> manager);

  // The context every Signal adapter of the client shares, over the manager's store; none when that store
  // is not the whole contract.
  [[nodiscard]] std::shared_ptr<const persistence::SignalContext> signal_context() const;
  void set_device_lookup(DeviceLookup lookup);

  // SignalOperationsHost.
  zadazi::runtime::Task<zadazi::binary::Jid> resolve_lid_jid(zadazi::binary::Jid sender) override;
  zadazi::runtime::Task<zadazi::store::ProtocolOpResult<zadazi::base::Bytes>> decrypt_pairwise(
      zadazi::binary::Jid address, const zadazi::store::ParsedSignalMessage& message) override;
  zadazi::runtime::Task<std::expected<bool, std::string>> user_has_state(std::string user) override;
  zadazi::runtime::Task<zadazi::store::ProtocolOpResult<zadazi::store::LidMigrationStats>> migrate_signal_state_to_lid(
      zadazi::binary::Jid source, zadazi::binary::Jid destination) override;
  zadazi::runtime::Task<bool> user_has_unflushed_changes(std::string user) override;
  zadazi::runtime::Task<std::expected<void, zadazi::store::SignalFlushFailure>> flush_signal_cache_coalesced() override;
  zadazi::runtime::Task<std::expected<std::vector<zadazi::binary::Jid>, std::string>> get_devices_for_users(
      std::vector<zadazi::binary::Jid> users) override;

  // LidMigrationHost.
  zadazi::runtime::Task<zadazi::store::HeldLock> lock_device_sessions(
      std::span<const zadazi::binary::Jid> jids) override;
  zadazi::runtime::Task<zadazi::store::HeldLock> lock_address(std::string_view address_text) override;
  zadazi::runtime::Task<zadazi::store::HeldLock> lock_mapping() override;
  zadazi::runtime::Task<bool> mapping_confirmed(std::string_view pn_user, std::string_view lid_user) override;
  zadazi::runtime::Task<std::expected<bool, std::string>> lookup_lid_ownership(std::string_view pn_user,
                                                                               std::string_view lid_user) override;

 private:
  class Decrypter;

  ClientCaches& caches_;
  std::shared_ptr<persistence::PersistenceManager> manager_;
  mutable std::mutex mutex_;
  // Fixed at construction.
  std::shared_ptr<const store::Backend> backend_;
  std::shared_ptr<const persistence::SignalContext> context_;
  std::shared_ptr<persistence::SignalAdapter> adapter_;
  DeviceLookup device_lookup_;
};

}  // namespace orvalis::client
