// The caches a real client is built with: their settings taken from the options, the LID-PN cache linked to
// the device topology, the outside cache store used where the options give one, and the Signal operations
// before a store or a device registry is installed.
#include "orvalis/client/client_caches.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "internal/memory_budget.h"
#include "ops_fixture.h"
#include "orvalis/client/client_signal_operations.h"
#include "zadazi/runtime/test_runtime.h"
#include "zadazi/store/signal_operations.h"

namespace orvalis::client {
namespace {

namespace zs = zadazi::store;
namespace zr = zadazi::runtime;
using zadazi::binary::Jid;
using zadazi::binary::JidServer;

// The outside store an application may hand over: a map of (namespace, key) to JSON text.
class MapCacheStore final : public zs::CacheStore {
 public:
  zr::Task<zs::CacheStoreResult<std::optional<std::string>>> get(std::string ns, std::string key) override {
    std::lock_guard lock(mutex_);
    auto it = entries_.find({ns, key});
    if (it == entries_.end()) co_return std::optional<std::string>();
    co_return std::optional<std::string>(it->second);
  }
  zr::Task<zs::CacheStoreResult<void>> set(std::string ns, std::string key, std::string value,
                                           std::optional<zr::Duration>) override {
    std::lock_guard lock(mutex_);
    entries_[{std::move(ns), std::move(key)}] = std::move(value);
    co_return zs::CacheStoreResult<void>();
  }
  zr::Task<zs::CacheStoreResult<void>> remove(std::string ns, std::string key) override {
    std::lock_guard lock(mutex_);
    entries_.erase({ns, key});
    co_return zs::CacheStoreResult<void>();
  }
  [[nodiscard]] std::vector<std::string> namespaces() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [k, v] : entries_) out.push_back(k.first);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> entries_;
};

zr::Task<void> learn(zs::LidPnCache& cache, std::string_view lid, std::string_view pn) {
  auto guard = co_await cache.mapping_lock();
  co_await cache.put_mapping(zs::LidPnEntry::make(lid, pn, 1'700'000'000, zs::LearningSource::Usync), std::nullopt,
                             guard);
}

void finish(testing::OpsRig& rig, zr::Task<void> task) { EXPECT_TRUE(rig.runtime->block_on(std::move(task))); }

TEST(ClientCachesTest, TheClientLinksTheLidPnCacheToItsTopology) {
  testing::OpsRig rig;
  ClientCaches& caches = rig.client->caches();
  EXPECT_EQ(caches.signal_cache()->capacity(), kSignalCacheCapacity);
  EXPECT_FALSE(caches.topology()->device_lists().is_store());
  EXPECT_FALSE(caches.lid_pn()->is_store());

  const std::uint64_t before = caches.topology()->version();
  finish(rig, learn(*caches.lid_pn(), "99887766", "15551234567"));
  // The learned mapping changed what the topology of both users may be.
  EXPECT_GT(caches.topology()->version(), before);
  const std::string_view pn = "15551234567";
  const auto hashes = zs::topology_key_hashes(std::span(&pn, 1));
  EXPECT_TRUE(caches.topology()->changed_since(before, hashes));
  EXPECT_EQ(rig.run(caches.lid_pn()->get_lid_for_pn("15551234567")), std::optional<std::string>("99887766"));

  // The group cache is made once, on first use.
  EXPECT_EQ(&caches.groups(), &caches.groups());
  EXPECT_FALSE(caches.groups().is_store());
}

TEST(ClientCachesTest, CachesWithAnOutsideStoreWriteThere) {
  auto shared = std::make_shared<MapCacheStore>();
  ClientOptions options;
  options.cache_config.device_lists.store = shared;
  options.cache_config.lid_pn.store = shared;
  options.cache_config.groups.store = shared;
  testing::OpsRig rig(persistence::new_device(1'700'000'000'000), {}, std::move(options));
  ClientCaches& caches = rig.client->caches();
  ASSERT_TRUE(caches.topology()->device_lists().is_store());
  ASSERT_TRUE(caches.lid_pn()->is_store());
  ASSERT_TRUE(caches.groups().is_store());

  finish(rig, learn(*caches.lid_pn(), "99887766", "15551234567"));
  zs::DeviceListRecord record;
  record.user = zs::share_text("15551234567");
  record.devices = {zs::DeviceInfo{0, std::nullopt, false}};
  record.timestamp = 1'700'000'000;
  finish(rig,
         caches.topology()->device_lists().insert("15551234567", std::make_shared<const zs::DeviceListRecord>(record)));

  auto written = shared->namespaces();
  std::sort(written.begin(), written.end());
  EXPECT_EQ(written, (std::vector<std::string>{"device_registry", "lid_pn_by_lid", "lid_pn_by_pn"}));
  const auto back = rig.run(caches.topology()->cached_device_list("15551234567"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->devices.size(), 1u);
}

template <typename T>
T done(zr::TestRuntime& runtime, zr::Task<T> task) {
  auto out = runtime.run(std::move(task));
  EXPECT_TRUE(out.has_value());
  return std::move(*out);
}
void done(zr::TestRuntime& runtime, zr::Task<void> task) { EXPECT_TRUE(runtime.run(std::move(task))); }

TEST(ClientCachesTest, MaintenanceDropsIdleEntriesOnTheClock) {
  zr::TestRuntime runtime;
  CacheConfig config;
  config.sender_key_devices.time_to_idle = std::chrono::minutes(10);
  config.lid_pn.time_to_live = std::chrono::minutes(10);  // idle time in memory
  ClientCaches caches(runtime, config);
  const auto run = [&](auto task) { return done(runtime, std::move(task)); };

  run(learn(*caches.lid_pn(), "99887766", "15551234567"));
  run(caches.sender_key_devices().get_or_load("120363@g.us", []() -> zr::Task<zs::SenderKeyRowsResult> {
    co_return zs::SenderKeyRowsResult(std::vector<zs::SenderKeyDeviceRow>{});
  }));
  EXPECT_TRUE(run(caches.sender_key_devices().get("120363@g.us")).has_value());

  runtime.advance(std::chrono::minutes(11));
  run(caches.run_maintenance());
  EXPECT_FALSE(run(caches.sender_key_devices().get("120363@g.us")).has_value());
  EXPECT_FALSE(run(caches.lid_pn()->get_lid_for_pn("15551234567")).has_value());
}

TEST(ClientCachesTest, TheMemoryBudgetComesFromTheOptions) {
  ClientOptions options;
  options.cache_config.memory_budget = {true, 1000, 10};
  testing::OpsRig rig(persistence::new_device(1'700'000'000'000), {}, std::move(options));
  const MemoryBudget& budget = rig.client->memory_budget();
  EXPECT_EQ(budget.available(BudgetSide::Inbound), 1000u);
  EXPECT_EQ(budget.available(BudgetSide::Outbound), 10u);
}

// Over a device store that keeps no Signal state the operations fail as internal errors, and the device
// lookup is the registry's.
TEST(ClientCachesTest, SignalOperationsNeedTheirStoreAndTheRegistry) {
  testing::OpsRig rig;
  const Jid sender("15551234567", JidServer::Pn);
  zadazi::base::Bytes junk = zadazi::base::Bytes::copy_from(std::string_view("\x33not a message"));
  auto decrypted = rig.run(rig.client->decrypt_message(sender, zs::EncType::SkMsg, junk));
  ASSERT_FALSE(decrypted);
  EXPECT_EQ(decrypted.error().kind(), zs::ProtocolOpError::Kind::Unsupported);

  auto migrated = rig.run(rig.client->migrate_pair_to_lid(sender, Jid("99887766", JidServer::Lid)));
  ASSERT_FALSE(migrated);
  EXPECT_EQ(migrated.error().message(), kNoSignalStore);

  auto devices = rig.run(rig.client->get_signal_devices({sender}));
  ASSERT_FALSE(devices);
  EXPECT_EQ(devices.error().kind(), zs::ProtocolOpError::Kind::Internal);
  EXPECT_EQ(devices.error().message(), kNoDeviceLookup);

  rig.client->signal_operations().set_device_lookup(
      [](std::vector<Jid> users) -> zr::Task<std::expected<std::vector<Jid>, std::string>> {
        std::vector<Jid> out;
        for (const Jid& u : users) out.emplace_back(u.user.view(), u.server, 0, 3);
        co_return out;
      });
  devices = rig.run(rig.client->get_signal_devices({sender}));
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ((*devices)[0].device, 3);
}

zr::Task<void> lock_then_mark(Client& client, std::string chat, std::atomic<bool>& locked) {
  auto held = co_await client.lock_chat(std::move(chat));
  locked.store(held.owns_lock());
}

// A chat's lock waits for the task holding it; another chat's does not.
TEST(ClientCachesTest, LockChatWaitsForTheHolderOfTheSameChat) {
  testing::OpsRig rig;
  const std::string group = "120363021234567890";
  std::optional<message::AddressLock> held(rig.runtime->block_on(rig.client->lock_chat(group)));
  ASSERT_TRUE(held->owns_lock());
  EXPECT_TRUE(rig.runtime->block_on(rig.client->lock_chat("status"))->owns_lock());

  std::atomic<bool> second{false};
  rig.runtime->spawn_detached(lock_then_mark(*rig.client, group, second));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(second.load());
  held.reset();
  for (int i = 0; i < 400 && !second.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(second.load());
}

// A configured capacity of 0 still holds the lock in use; idle locks make room once the cache is full.
TEST(ClientCachesTest, ChatLocksKeepTheHeldOnesAtCapacity) {
  zr::TestRuntime runtime;
  CacheConfig config;
  config.chat_locks.capacity = 0;
  ClientCaches caches(runtime, config);
  message::AddressLockCache& locks = caches.chat_locks();
  auto first = locks.get_or_init("120363");
  auto guard = first->try_lock();
  ASSERT_TRUE(guard.has_value());
  EXPECT_EQ(locks.get_or_init("120363"), first);
  (void)locks.get_or_init("status");
  EXPECT_EQ(locks.size(), 2u);  // the held lock stayed
  EXPECT_EQ(locks.get_or_init("120363"), first);
  guard->unlock();
  first.reset();
  (void)locks.get_or_init("120364");
  EXPECT_EQ(locks.size(), 1u);
}

}  // namespace
}  // namespace orvalis::client
