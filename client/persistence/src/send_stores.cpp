#include "orvalis/persistence/send_stores.h"

#include <zadazi/runtime/semaphore.h>

namespace orvalis::persistence {

namespace {

// The guard keeps its mutex alive: the cache may drop an idle lock from its table meanwhile.
struct Held {
  std::shared_ptr<zadazi::runtime::AsyncMutex> mutex;
  zadazi::runtime::MutexGuard guard;
};

zadazi::runtime::Task<zadazi::send::HeldLock> hold(std::shared_ptr<zadazi::runtime::AsyncMutex> mutex) {
  auto guard = co_await mutex->lock();
  co_return std::make_shared<Held>(Held{std::move(mutex), std::move(guard)});
}

}  // namespace

zadazi::runtime::Task<zadazi::send::HeldLock> SignalSendStores::lock_sender_key(std::string name) {
  co_return co_await hold(context_->cache->sender_key_lock(name));
}

zadazi::runtime::Task<zadazi::send::HeldLock> SignalSendStores::lock_sender_key_setup(std::string name) {
  co_return co_await hold(context_->cache->sender_key_lock(name + "::setup"));
}

}  // namespace orvalis::persistence
