#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include "orvalis/persistence/signal_adapter.h"
#include "zadazi/runtime/test_runtime.h"

namespace orvalis::persistence {
namespace {

namespace zs = zadazi::store;
namespace zr = zadazi::runtime;

std::shared_ptr<SignalContext> context_with_cache(std::uint64_t capacity) {
  auto context = std::make_shared<SignalContext>();
  context->cache = std::make_shared<zs::SignalCache>(capacity);
  return context;
}

// The adapter hands out the cache's own per-name locks; idle ones go only when the table is full.
TEST(SenderKeyLocks, OneNameOneLockWhileItIsHeld) {
  auto context = context_with_cache(2);
  SignalAdapter adapter(context);
  const lc::SenderKeyName name("120363@g.us", "111:1@lid.0");
  const lc::SenderKeyName setup_name("120363@g.us", "111:1@lid.0::setup");
  auto lock = adapter.sender_key_lock(name);
  EXPECT_EQ(adapter.sender_key_lock(name), lock);
  EXPECT_EQ(context->cache->sender_key_lock(name.text()), lock);
  auto setup = adapter.sender_key_setup_lock(name);
  EXPECT_NE(setup, lock);
  EXPECT_EQ(adapter.sender_key_lock(setup_name), setup);  // the suffix names the same lock
  EXPECT_NE(adapter.sender_key_lock(lc::SenderKeyName("120363@g.us", "222@lid.0")), lock);
  EXPECT_EQ(context->cache->sender_key_lock_count(), 3u);  // full: nothing was idle
  (void)adapter.sender_key_lock(lc::SenderKeyName("120363@g.us", "333@lid.0"));
  EXPECT_EQ(context->cache->sender_key_lock_count(), 3u);  // the third name's idle lock made room
  lock.reset();
  setup.reset();
  (void)adapter.sender_key_lock(lc::SenderKeyName("120363@g.us", "444@lid.0"));
  EXPECT_EQ(context->cache->sender_key_lock_count(), 1u);
  EXPECT_NE(adapter.sender_key_lock(name), nullptr);  // made again on the next use
}

zr::Task<void> delete_and_mark(zs::SignalCache& cache, std::string name, bool& done) {
  co_await cache.delete_sender_key(name);
  done = true;
}

// Work under the adapter's lock of a name keeps the cache's deletion of that name out, and the other way
// round; other names are not held up.
TEST(SenderKeyLocks, TheAdapterAndTheCachesDeletionExcludeEachOther) {
  zr::TestRuntime rt;
  auto context = context_with_cache(2000);
  SignalAdapter adapter(context);
  const lc::SenderKeyName name("120363@g.us", "111:1@lid.0");
  const lc::SenderKeyName other("120363@g.us", "222@lid.0");

  const auto named = adapter.sender_key_lock(name);
  auto held = rt.run(named->lock());
  ASSERT_TRUE(held && held->owns_lock());
  bool deleted = false;
  rt.spawn_detached(delete_and_mark(*context->cache, name.text(), deleted));
  rt.run_until_idle();
  EXPECT_FALSE(deleted);
  bool other_deleted = false;
  rt.spawn_detached(delete_and_mark(*context->cache, other.text(), other_deleted));
  rt.run_until_idle();
  EXPECT_TRUE(other_deleted);
  EXPECT_FALSE(deleted);
  held->unlock();
  rt.run_until_idle();
  EXPECT_TRUE(deleted);

  // The lock the cache's deletions take is the one the adapter's callers wait on.
  auto cache_side = context->cache->sender_key_lock(name.text())->try_lock();
  ASSERT_TRUE(cache_side.has_value());
  EXPECT_FALSE(adapter.sender_key_lock(name)->try_lock().has_value());
  EXPECT_TRUE(adapter.sender_key_lock(other)->try_lock().has_value());
  cache_side->unlock();
  EXPECT_TRUE(adapter.sender_key_lock(name)->try_lock().has_value());
}

}  // namespace
}  // namespace orvalis::persistence
