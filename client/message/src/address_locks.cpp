#include "orvalis/message/address_locks.h"

#include <boost/asio/awaitable.hpp>

#include "zadazi/keys/protocol_address.h"

namespace orvalis::message {

using zadazi::runtime::AsyncMutex;

std::shared_ptr<AsyncMutex> AddressLockCache::get_or_init(std::string_view key) {
  const std::lock_guard guard(mutex_);
  if (auto it = entries_.find(std::string(key)); it != entries_.end()) return it->second;
  if (entries_.size() >= capacity_) {
    // Only entries that nobody holds or waits on can go: a held lock must stay the one its waiters see.
    std::erase_if(entries_, [](const auto& e) { return e.second.use_count() == 1 && !e.second->is_locked(); });
  }
  auto entry = std::make_shared<AsyncMutex>();
  entries_.emplace(std::string(key), entry);
  return entry;
}

zadazi::runtime::Task<AddressLock> AddressLockCache::lock(const zadazi::libsignal::core::ProtocolAddress& address) {
  auto mutex = get_or_init(address.text());
  if (auto guard = mutex->try_lock()) co_return AddressLock(std::move(mutex), std::move(*guard));
  auto guard = co_await mutex->lock();
  co_return AddressLock(std::move(mutex), std::move(guard));
}

std::size_t AddressLockCache::size() const {
  const std::lock_guard guard(mutex_);
  return entries_.size();
}

zadazi::libsignal::core::ProtocolAddress signal_address_of(const zadazi::binary::Jid& jid) {
  zadazi::libsignal::core::ProtocolAddress address(0u);
  address.assign_jid(jid);
  return address;
}

zadazi::runtime::Task<AddressLock> lock_primary_device_address(AddressLockCache& locks,
                                                               const zadazi::binary::Jid& jid) {
  if (jid.device == 0) co_return AddressLock();
  const zadazi::binary::Jid primary(jid.user.view(), zadazi::keys::unhosted_server(jid.server), 0, 0);
  const auto address = signal_address_of(primary);
  co_return co_await locks.lock(address);
}

}  // namespace orvalis::message
