// The retry receipt's one-time pre-key, over a real store file: concurrent receipts each get a key of their
// own, stored before it is handed out, and the window of unuploaded keys only moves forward.
#include "internal/retry_prekeys.h"

#include <gtest/gtest.h>

#include <future>
#include <set>

#include "client_fixture.h"
#include "zadazi/libsignal/protocol/codec.h"
#include "zadazi/runtime/asio_runtime.h"

namespace orvalis::receive_internal {
namespace {

namespace le = zadazi::libsignal::engine;

struct RetryPreKeysTest : ::testing::Test {
  std::shared_ptr<zadazi::runtime::AsioRuntime> rt =
      *zadazi::runtime::AsioRuntime::start({.worker_threads = 2, .blocking_threads = 2});
  std::unique_ptr<client::testing::StoreOnDisk> disk =
      std::make_unique<client::testing::StoreOnDisk>(rt, [this](auto task) { return rt->block_on(std::move(task)); });
  RetryPreKeys keys;

  void TearDown() override {
    disk.reset();
    rt->shutdown();
  }
  void window(std::uint32_t next, std::uint32_t head) {
    ASSERT_TRUE(rt->block_on(disk->pm->try_device_command(persistence::cmd::SetPreKeyWatermarks{next, head})));
  }
  std::pair<std::uint32_t, std::uint32_t> window() const {
    const auto row = disk->pm->device_snapshot()->row;
    return {row.next_pre_key_id, row.first_unupload_pre_key_id};
  }
  std::optional<std::array<std::uint8_t, 32>> stored_public(std::uint32_t id) {
    auto loaded = rt->block_on(disk->store->load_prekey(id));
    if (!loaded || !loaded->has_value() || !(*loaded)->has_value()) return std::nullopt;
    auto record = le::decode_pre_key_record((**loaded)->span());
    if (!record) return std::nullopt;
    return record->key_pair.public_key.bytes();
  }
  void store_key(std::uint32_t id) {
    le::PreKeyRecord record{id, zadazi::libsignal::curve::KeyPair::generate()};
    ASSERT_TRUE(rt->block_on(
        disk->store->store_prekey(id, store::Bytes::from_vector(le::serialize_pre_key_record(record)), false)));
  }
  RetryPreKey choose() {
    auto chosen = rt->block_on(keys.choose(*disk->pm, *disk->store));
    EXPECT_TRUE(chosen.has_value() && chosen->has_value());
    return chosen && *chosen ? **chosen : RetryPreKey{};
  }
};

TEST_F(RetryPreKeysTest, ConcurrentReceiptsNeverShareAKeyAndEachIsStoredBeforeItIsNamed) {
  window(100, 100);  // nothing generated and not uploaded
  std::vector<std::future<std::expected<RetryPreKey, std::string>>> running;
  for (int i = 0; i < 8; ++i) {
    auto promise = std::make_shared<std::promise<std::expected<RetryPreKey, std::string>>>();
    running.push_back(promise->get_future());
    rt->spawn_detached(
        [](RetryPreKeys& k, persistence::PersistenceManager& pm, const store::SignalBackend& backend,
           std::shared_ptr<std::promise<std::expected<RetryPreKey, std::string>>> p) -> zadazi::runtime::Task<void> {
          p->set_value(co_await k.choose(pm, backend));
        }(keys, *disk->pm, *disk->store, promise));
  }
  std::set<std::uint32_t> ids;
  for (auto& f : running) {
    auto chosen = f.get();
    ASSERT_TRUE(chosen.has_value()) << chosen.error();
    EXPECT_TRUE(ids.insert(chosen->id).second) << "key " << chosen->id << " handed out twice";
    EXPECT_EQ(stored_public(chosen->id), chosen->public_key) << chosen->id;
  }
  EXPECT_EQ(ids, (std::set<std::uint32_t>{100, 101, 102, 103, 104, 105, 106, 107}));
  EXPECT_EQ(window(), (std::pair<std::uint32_t, std::uint32_t>{108, 108}));
}

TEST_F(RetryPreKeysTest, StoredKeysOfTheWindowFirstThenFreshOnes) {
  window(20, 10);
  for (std::uint32_t id : {14u, 15u}) store_key(id);
  EXPECT_EQ(choose().id, 14u);  // 10 to 13 are gone
  EXPECT_EQ(window(), (std::pair<std::uint32_t, std::uint32_t>{20, 15}));
  const auto second = choose();
  EXPECT_EQ(second.id, 15u);
  EXPECT_EQ(stored_public(15), second.public_key);
  EXPECT_EQ(choose().id, 20u);  // the rest of the window was consumed
  EXPECT_EQ(window(), (std::pair<std::uint32_t, std::uint32_t>{21, 21}));
}

TEST_F(RetryPreKeysTest, WithoutAWindowTheNextIdFollowsTheHighestStoredOne) {
  window(0, 0);
  store_key(250);
  EXPECT_EQ(choose().id, 251u);
  window(kMaxPreKeyId + 1, kMaxPreKeyId + 1);  // past the id space: wraps to 1
  EXPECT_EQ(choose().id, 1u);
}

}  // namespace
}  // namespace orvalis::receive_internal
