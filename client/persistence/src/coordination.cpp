#include "orvalis/persistence/coordination.h"

#include "zadazi/crypto/siphash.h"

namespace orvalis::persistence {

using zadazi::runtime::AsyncMutex;
using zadazi::runtime::Task;

KeyedShards::KeyedShards() {
  for (auto& shard : shards_) shard = std::make_shared<AsyncMutex>();
}

std::size_t KeyedShards::shard_for(std::string_view key) noexcept {
  return static_cast<std::size_t>(zadazi::crypto::siphash13_text({}, key) & (kShardCount - 1));
}

Task<OwnedLock> KeyedShards::lock(std::string_view key) {
  std::shared_ptr<AsyncMutex> shard = shards_[shard_for(key)];
  auto guard = co_await shard->lock();
  co_return OwnedLock(std::move(shard), std::move(guard));
}

Task<OwnedLock> TopologyLeaseRegistry::acquire_lease() {
  std::shared_ptr<AsyncMutex> lock;
  {
    std::lock_guard registry(mutex_);
    lock = lock_.lock();
    if (!lock) {
      lock = std::make_shared<AsyncMutex>();
      lock_ = lock;
    }
  }
  auto guard = co_await lock->lock();
  co_return OwnedLock(std::move(lock), std::move(guard));
}

bool TopologyLeaseRegistry::lock_exists() const {
  std::lock_guard registry(mutex_);
  return !lock_.expired();
}

}  // namespace orvalis::persistence
