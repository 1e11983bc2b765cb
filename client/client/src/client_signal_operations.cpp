#include "orvalis/client/client_signal_operations.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/awaitable.hpp>

#include "zadazi/libsignal/protocol/operations.h"

namespace orvalis::client {

namespace zs = zadazi::store;
namespace zr = zadazi::runtime;
namespace zb = zadazi::binary;
namespace lp = zadazi::libsignal::protocol;

// The receive path's decryption step over the client's adapter and locks.
class ClientSignalOperations::Decrypter final : public message::DecryptClient {
 public:
  Decrypter(persistence::SignalAdapter& adapter, message::AddressLockCache& locks) : adapter_(adapter), locks_(locks) {}
  lp::DecryptStores signal_stores() override { return {adapter_, adapter_, adapter_, adapter_}; }
  message::AddressLockCache& address_locks() override { return locks_; }
  const lp::CryptoProvider* crypto_provider() override { return nullptr; }
  zadazi::libsignal::RandomSource& random() override { return random_; }

 private:
  persistence::SignalAdapter& adapter_;
  message::AddressLockCache& locks_;
  zadazi::crypto::ThreadRandom random_;
};

namespace {

zs::HeldLock hold(std::vector<message::AddressLock> locks) {
  return std::make_shared<std::vector<message::AddressLock>>(std::move(locks));
}

zb::Jid with_user(const zb::Jid& jid, std::string_view user, zb::JidServer server) {
  return zb::Jid(user, server, jid.agent, jid.device);
}

}  // namespace

ClientSignalOperations::ClientSignalOperations(ClientCaches& caches,
                                               std::shared_ptr<persistence::PersistenceManager> manager)
    : caches_(caches), manager_(std::move(manager)), backend_(manager_ ? manager_->backend() : nullptr) {
  if (!backend_) return;
  context_ = persistence::make_signal_context(manager_, caches_.signal_cache(), backend_);
  adapter_ = std::make_shared<persistence::SignalAdapter>(context_);
}

std::shared_ptr<const persistence::SignalContext> ClientSignalOperations::signal_context() const { return context_; }

void ClientSignalOperations::set_device_lookup(DeviceLookup lookup) {
  std::lock_guard lock(mutex_);
  device_lookup_ = std::move(lookup);
}

zr::Task<zb::Jid> ClientSignalOperations::resolve_lid_jid(zb::Jid sender) {
  using S = zb::JidServer;
  if (sender.server != S::Pn && sender.server != S::Hosted) co_return sender;
  auto lid = co_await caches_.lid_pn()->get_lid_for_pn(std::string(sender.user.view()));
  if (!lid) co_return sender;
  co_return with_user(sender, *lid, sender.server == S::Pn ? S::Lid : S::HostedLid);
}

zr::Task<zs::ProtocolOpResult<zadazi::base::Bytes>> ClientSignalOperations::decrypt_pairwise(
    zb::Jid address, const zs::ParsedSignalMessage& parsed) {
  const std::shared_ptr<persistence::SignalAdapter> adapter = adapter_;
  if (!adapter) co_return std::unexpected(zs::ProtocolOpError::internal(std::string(kNoSignalStore)));
  const lp::CiphertextMessage message(
      std::visit([](const auto& m) { return lp::CiphertextMessage::Variant(m); }, parsed));
  Decrypter decrypter(*adapter, caches_.address_locks());
  auto outcome = co_await message::decrypt_message(decrypter, address, message);
  if (!outcome) co_return std::unexpected(zs::ProtocolOpError::protocol(std::move(outcome.error())));
  co_return zadazi::base::Bytes::from_vector(std::move(outcome->plaintext));
}

zr::Task<std::expected<bool, std::string>> ClientSignalOperations::user_has_state(std::string user) {
  auto context = signal_context();
  if (!context) co_return std::unexpected(std::string(kNoSignalStore));
  auto found = co_await caches_.signal_cache()->user_has_state(*context->rows, user);
  if (!found) co_return std::unexpected(std::move(found.error().message));
  co_return *found;
}

zr::Task<zs::ProtocolOpResult<zs::LidMigrationStats>> ClientSignalOperations::migrate_signal_state_to_lid(
    zb::Jid source, zb::Jid destination) {
  auto context = signal_context();
  if (!context) co_return std::unexpected(zs::ProtocolOpError::internal(std::string(kNoSignalStore)));
  co_return co_await zs::migrate_signal_state_to_lid(*caches_.signal_cache(), *context->rows, *this, source,
                                                     destination, /*discovery=*/false);
}

zr::Task<bool> ClientSignalOperations::user_has_unflushed_changes(std::string user) {
  co_return co_await caches_.signal_cache()->user_has_unflushed_changes(user);
}

zr::Task<std::expected<void, zs::SignalFlushFailure>> ClientSignalOperations::flush_signal_cache_coalesced() {
  auto context = signal_context();
  if (!context) co_return std::unexpected(zs::SignalFlushFailure{std::nullopt, std::string(kNoSignalStore)});
  // Flushes of the cache run one at a time behind its flush gate; a flush requested meanwhile writes what
  // the running one did not.
  auto flushed = co_await caches_.signal_cache()->flush(*context->rows);
  if (!flushed) {
    co_return std::unexpected(
        zs::SignalFlushFailure{std::nullopt, fmt::format("Failed to flush signal cache: {}", flushed.error().message)});
  }
  co_return std::expected<void, zs::SignalFlushFailure>();
}

zr::Task<std::expected<std::vector<zb::Jid>, std::string>> ClientSignalOperations::get_devices_for_users(
    std::vector<zb::Jid> users) {
  DeviceLookup lookup;
  {
    std::lock_guard lock(mutex_);
    lookup = device_lookup_;
  }
  if (!lookup) co_return std::unexpected(std::string(kNoDeviceLookup));
  co_return co_await lookup(std::move(users));
}

zr::Task<zs::HeldLock> ClientSignalOperations::lock_device_sessions(std::span<const zb::Jid> jids) {
  std::vector<message::AddressLock> held;
  held.reserve(jids.size());
  for (const zb::Jid& jid : jids) {
    held.push_back(co_await caches_.address_locks().lock(message::signal_address_of(jid)));
  }
  co_return hold(std::move(held));
}

zr::Task<zs::HeldLock> ClientSignalOperations::lock_address(std::string_view address_text) {
  auto mutex = caches_.address_locks().get_or_init(address_text);
  auto guard = co_await mutex->lock();
  std::vector<message::AddressLock> held;
  held.emplace_back(std::move(mutex), std::move(guard));
  co_return hold(std::move(held));
}

zr::Task<zs::HeldLock> ClientSignalOperations::lock_mapping() {
  auto guard = co_await caches_.lid_pn()->mapping_lock();
  co_return std::make_shared<zr::MutexGuard>(std::move(guard));
}

zr::Task<bool> ClientSignalOperations::mapping_confirmed(std::string_view pn_user, std::string_view lid_user) {
  auto& cache = *caches_.lid_pn();
  const auto lid = co_await cache.get_lid_for_pn(std::string(pn_user));
  if (!lid || *lid != lid_user) co_return false;
  const auto pn = co_await cache.get_pn_for_lid(std::string(lid_user));
  co_return pn&&* pn == pn_user;
}

zr::Task<std::expected<bool, std::string>> ClientSignalOperations::lookup_lid_ownership(std::string_view pn_user,
                                                                                        std::string_view lid_user) {
  auto& cache = *caches_.lid_pn();
  bool bound = false;
  if (const auto lid = co_await cache.get_lid_for_pn(std::string(pn_user))) {
    if (*lid != lid_user) co_return false;
    bound = true;
  }
  if (const auto pn = co_await cache.get_pn_for_lid(std::string(lid_user))) {
    if (*pn != pn_user) co_return false;
    bound = true;
  }
  const std::shared_ptr<const store::Backend> backend = backend_;
  if (!backend) co_return bound;
  auto stored = co_await backend->get_pn_mapping(pn_user);
  if (!stored) co_return std::unexpected(fmt::format("LID mapping lookup failed: {}", stored.error().message()));
  if (*stored) {
    if ((*stored)->lid != lid_user) co_return false;
    bound = true;
  }
  co_return bound;
}

}  // namespace orvalis::client
