// The Client's caches block: building it, and the Signal operations offered to other components.
#include "internal/client_impl.h"
#include "internal/memory_budget.h"
#include "orvalis/client/client_caches.h"
#include "orvalis/client/client_signal_operations.h"
#include "orvalis/client/resend_rate_limiter.h"

namespace orvalis::client {

namespace zs = zadazi::store;
namespace zr = zadazi::runtime;

void build_caches(Client::Impl& impl) {
  const CacheConfig& config = impl.options.cache_config;
  impl.caches = std::make_shared<ClientCaches>(*impl.services.runtime, config);
  const MemoryBudgetLimits& budget = config.memory_budget;
  impl.memory_budget =
      std::make_shared<MemoryBudget>(MemoryBudget::make(budget.limited, budget.inbound, budget.outbound));
  impl.signal_operations = std::make_shared<ClientSignalOperations>(*impl.caches, impl.services.persistence);
  impl.resend_limiter = std::make_shared<ResendRateLimiter>(*impl.services.runtime, config.resend_buckets);
}

ResendRateLimiter& resend_rate_limiter(Client& client) { return *client.impl().resend_limiter; }

ClientCaches& Client::caches() const noexcept { return *impl_->caches; }
const MemoryBudget& Client::memory_budget() const noexcept { return *impl_->memory_budget; }
ClientSignalOperations& Client::signal_operations() const noexcept { return *impl_->signal_operations; }

zr::Task<zs::ProtocolOpResult<zadazi::base::Bytes>> Client::decrypt_message(zadazi::binary::Jid sender,
                                                                            zs::EncType type,
                                                                            zadazi::base::Bytes ciphertext) {
  auto keep = shared_from_this();
  co_return co_await zs::decrypt_message(*impl_->signal_operations, std::move(sender), type, std::move(ciphertext));
}

zr::Task<zs::ProtocolOpResult<zs::LidMigrationStats>> Client::migrate_pair_to_lid(zadazi::binary::Jid source,
                                                                                  zadazi::binary::Jid destination) {
  auto keep = shared_from_this();
  co_return co_await zs::migrate_pair_to_lid(*impl_->signal_operations, std::move(source), std::move(destination));
}

zr::Task<zs::ProtocolOpResult<std::vector<zadazi::binary::Jid>>> Client::get_signal_devices(
    std::vector<zadazi::binary::Jid> users) {
  auto keep = shared_from_this();
  co_return co_await zs::get_signal_devices(*impl_->signal_operations, std::move(users));
}

zr::Task<message::AddressLock> Client::lock_chat(std::string chat_key) {
  auto keep = shared_from_this();
  auto mutex = impl_->caches->chat_locks().get_or_init(chat_key);
  if (auto guard = mutex->try_lock()) co_return message::AddressLock(std::move(mutex), std::move(*guard));
  auto guard = co_await mutex->lock();
  co_return message::AddressLock(std::move(mutex), std::move(guard));
}

}  // namespace orvalis::client
