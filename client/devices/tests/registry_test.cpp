#include <algorithm>
#include <map>

#include "fixture.h"
#include "outside_cache_store.h"
#include "platform/log/testing.h"
#include "refusing_store.h"
#include "zadazi/store/device_topology.h"

namespace orvalis::devices::testing {
namespace {

using store::DeviceInfo;

TEST_F(RegistryTest, KeyRule) {
  learn("900", "111");
  using K = RegistryKeys::Kind;
  struct Case {
    Jid jid;
    RegistryKeys expected;
  };
  const Case cases[] = {
      {lid("900", 3), {K::FromLid, "900", "111"}},
      {pn("111", 5), {K::FromPn, "900", "111"}},
      {lid("901"), {K::Unmapped, "901", std::nullopt}},
      {pn("112"), {K::Unmapped, "112", std::nullopt}},
      {Jid("111", JidServer::Hosted, 0, 99), {K::FromPn, "900", "111"}},
      {Jid("900", JidServer::HostedLid), {K::FromLid, "900", "111"}},
      // A LID address is only ever asked for its phone number: a user text that is a known phone number
      // but sits on the LID server stays unmapped.
      {lid("111"), {K::Unmapped, "111", std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(run(registry_keys_for_jid(*lid_pn_, c.jid)), c.expected) << c.jid.to_string();
  EXPECT_EQ(run(registry_key_strings(*lid_pn_, "111")), (std::vector<std::string>{"900", "111"}));
  EXPECT_EQ(run(registry_key_strings(*lid_pn_, "555")), (std::vector<std::string>{"555"}));
}

TEST(RegistryKeysTest, DeviceAddressesFollowTheHostedFlag) {
  const std::vector<DeviceInfo> devices{{0, std::nullopt, false}, {7, 2u, false}, {99, 3u, true}};
  struct Case {
    Jid user;
    std::vector<Jid> expected;
  };
  const Case cases[] = {
      {pn("111", 4), {pn("111"), pn("111", 7), Jid("111", JidServer::Hosted, 0, 99)}},
      {Jid("111", JidServer::Hosted), {pn("111"), pn("111", 7), Jid("111", JidServer::Hosted, 0, 99)}},
      {lid("900"), {lid("900"), lid("900", 7), Jid("900", JidServer::HostedLid, 0, 99)}},
      {Jid("g", JidServer::Group),
       {Jid("g", JidServer::Group), Jid("g", JidServer::Group, 0, 7), Jid("g", JidServer::Group, 0, 99)}},
  };
  for (const auto& c : cases) EXPECT_EQ(device_jids_for_user(c.user, devices), c.expected) << c.user.to_string();
}

TEST_F(RegistryTest, StoredListSurvivesARestart) {
  store(record("111", {{0, std::nullopt, false}, {3, 1u, false}}, 42));
  reopen();
  EXPECT_EQ(cached("111"), nullptr);
  auto devices = run(registry_->get_devices_from_registry(pn("111", 9)));
  ASSERT_TRUE(devices.has_value());
  EXPECT_EQ(*devices, (std::vector<Jid>{pn("111"), pn("111", 3)}));
  ASSERT_NE(cached("111"), nullptr);  // the store read filled the cache
  EXPECT_EQ(cached("111")->raw_id, 42u);
  EXPECT_TRUE(run(registry_->has_registered_device(pn("111"), 3)));
  EXPECT_FALSE(run(registry_->has_registered_device(pn("111"), 4)));
}

TEST_F(RegistryTest, PhoneNumberRecordMovesToTheLidKey) {
  store(record("111", {{0, std::nullopt, false}}));  // stored before the mapping was known
  ASSERT_TRUE(stored_row("111").has_value());
  learn("900", "111");
  store(record("111", {{0, std::nullopt, false}, {5, 2u, false}}));
  EXPECT_FALSE(stored_row("111").has_value());
  auto row = stored_row("900");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(*row->user, "900");
  EXPECT_EQ(row->devices.size(), 2u);

  reopen();
  // After a restart the mapping comes back from the store, and both forms find the list.
  auto entry = run(mapping_->resolve_alternate_jid("111", false));
  ASSERT_TRUE(entry.has_value() && entry->has_value());
  EXPECT_EQ(*(*entry)->lid, "900");
  EXPECT_EQ(run(registry_->get_devices_from_registry(pn("111"))), (std::vector<Jid>{pn("111"), pn("111", 5)}));
  EXPECT_EQ(run(registry_->get_devices_from_registry(lid("900"))), (std::vector<Jid>{lid("900"), lid("900", 5)}));
}

TEST_F(RegistryTest, EmptyListsAreNotDevices) {
  store(record("111", {}));
  EXPECT_FALSE(run(registry_->get_devices_from_registry(pn("111"))).has_value());
  // ...but the record itself is there for the writers.
  auto loaded = run(registry_->load_user_device_record("111"));
  ASSERT_TRUE(loaded.has_value());
  EXPECT_TRUE(loaded->devices.empty());
}

TEST_F(RegistryTest, BatchReadSplitsFoundAndMissing) {
  learn("900", "111");
  store(record("900", {{0, std::nullopt, false}, {2, 1u, false}}));
  store(record("222", {{0, std::nullopt, false}}));
  reopen();
  learn("900", "111");
  const std::vector<Jid> users{pn("111"), pn("333"), pn("222"), lid("904")};
  auto [found, missing] = run(registry_->get_devices_from_registry_batch(users));
  EXPECT_EQ(found, (std::vector<Jid>{pn("111"), pn("111", 2), pn("222")}));
  EXPECT_EQ(missing, (std::vector<Jid>{pn("333"), lid("904")}));
  auto records = run(registry_->load_device_records_batch(users, {}));
  ASSERT_FALSE(records.error.has_value());
  ASSERT_EQ(records.records.size(), 4u);
  EXPECT_TRUE(records.records[0].has_value());
  EXPECT_FALSE(records.records[1].has_value());
  EXPECT_EQ(*records.records[2]->user, "222");
}

// The batched reads over a store that can refuse them: what the cache answers comes first and survives a
// failed store read; what the store gives is cached, with or without the caller's lease.
class BatchReadTest : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    store(record("222", {{0, std::nullopt, false}, {2, 2u, false}}));
    store(record("333", {{0, std::nullopt, false}}));
    reopen();
    refusing_ = std::make_shared<store::testing::RefusingStore>(store_);
    registry_ = std::make_shared<DeviceRegistry>(refusing_, lid_pn_, topology_);
  }
  static Task<DeviceRecordsBatch> leased_records(DeviceRegistry& registry, std::vector<Jid> users) {
    auto lease = co_await registry.topology().acquire_lease();
    co_return co_await registry.load_device_records_batch_leased(users, {}, lease);
  }
  std::shared_ptr<store::testing::RefusingStore> refusing_;
};

TEST_F(BatchReadTest, CacheHitsComeFirstAndSurviveAFailedStoreRead) {
  ASSERT_TRUE(run(registry_->get_devices_from_registry(pn("333"))).has_value());  // now cached
  const std::vector<Jid> users{pn("222"), pn("333"), pn("444")};
  auto [found, missing] = run(registry_->get_devices_from_registry_batch(users));
  EXPECT_EQ(found, (std::vector<Jid>{pn("333"), pn("222"), pn("222", 2)}));
  EXPECT_EQ(missing, std::vector<Jid>{pn("444")});
  EXPECT_EQ(refusing_->batch_reads, 1);

  run(registry_->evict_cache_entry("222"));
  learn("901", "444");  // two keys for one user
  refusing_->refuse_batch_reads = true;
  platform::log::testing::CapturingLogger logger;
  {
    platform::log::testing::ScopedLogger scope(&logger, platform::log::Level::Warn);
    std::tie(found, missing) = run(registry_->get_devices_from_registry_batch(users));
  }
  EXPECT_EQ(found, std::vector<Jid>{pn("333")});
  EXPECT_EQ(missing, (std::vector<Jid>{pn("222"), pn("444")}));
  const auto logged = logger.take();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].target, "orvalis::client::device_registry");
  EXPECT_TRUE(logged[0].message.starts_with("device registry: batched DB lookup failed for 3 keys: "))
      << logged[0].message;
  auto records = run(registry_->load_device_records_batch(users, {}));
  ASSERT_TRUE(records.error.has_value());
  ASSERT_EQ(records.records.size(), 3u);
  EXPECT_FALSE(records.records[0].has_value());
  ASSERT_TRUE(records.records[1].has_value());
  EXPECT_EQ(*records.records[1]->user, "333");
  EXPECT_FALSE(records.records[2].has_value());
}

TEST_F(BatchReadTest, StoreReadsFillTheCacheUnderTheCallersLeaseToo) {
  for (const bool leased : {false, true}) {
    SCOPED_TRACE(leased ? "under the caller's lease" : "own lease");
    run(registry_->evict_cache_entry("222"));
    ASSERT_EQ(cached("222"), nullptr);
    const std::vector<Jid> users{pn("222")};
    auto records =
        leased ? run(leased_records(*registry_, users)) : run(registry_->load_device_records_batch(users, {}));
    ASSERT_FALSE(records.error.has_value());
    ASSERT_TRUE(records.records[0].has_value());
    ASSERT_NE(cached("222"), nullptr);
  }
}

// An answer's pair names the other form before the mapping is learned: the record kept under that form is
// found, the LID key first.
TEST_F(RegistryTest, BatchRecordsFollowTheAliasMap) {
  store(record("900", {{0, std::nullopt, false}, {4, 4u, false}}));
  store(record("112", {{0, std::nullopt, false}}));
  store(record("113", {{0, std::nullopt, false}}));
  store(record("903", {{0, std::nullopt, false}, {1, 1u, false}}));
  reopen();
  struct Case {
    const char* name;
    Jid user;
    RegistryAliasMap aliases;
    std::optional<std::string> found;  // the record's user
  };
  const Case cases[] = {
      {"no alias", pn("111"), {}, std::nullopt},
      {"a phone number's LID", pn("111"), {{pn("111"), "900"}}, "900"},
      {"a LID's phone number", lid("902"), {{lid("902"), "112"}}, "112"},
      {"both stored: the LID's", pn("113"), {{pn("113"), "903"}}, "903"},
      {"an alias of another user", pn("111"), {{pn("112"), "900"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Jid> users{c.user};
    auto records = run(registry_->load_device_records_batch(users, c.aliases));
    ASSERT_FALSE(records.error.has_value());
    ASSERT_EQ(records.records.size(), 1u);
    ASSERT_EQ(records.records[0].has_value(), c.found.has_value());
    if (c.found) {
      EXPECT_EQ(*records.records[0]->user, *c.found);
    }
  }
}

TEST_F(RegistryTest, ThePrimaryDeviceIsAlwaysRegistered) {
  EXPECT_TRUE(run(registry_->has_registered_device(pn("555"), 0)));  // never seen
  store(record("111", {}));
  EXPECT_TRUE(run(registry_->has_registered_device(pn("111"), 0)));
  EXPECT_FALSE(run(registry_->has_registered_device(pn("111"), 1)));
  EXPECT_FALSE(run(registry_->has_registered_device(pn("555"), 1)));
}

TEST_F(RegistryTest, InvalidationForgetsBothKeys) {
  store(record("111", {{0, std::nullopt, false}}));  // a leftover row under the phone number
  learn("900", "111");
  store(record("900", {{0, std::nullopt, false}, {1, 1u, false}}));
  ASSERT_TRUE(stored_row("111").has_value());
  const auto before = topology_->version();
  const std::vector<Jid> twice{pn("111", 1), pn("111", 2)};
  run(registry_->invalidate_device_caches(twice));
  EXPECT_FALSE(stored_row("111").has_value());
  EXPECT_FALSE(stored_row("900").has_value());
  EXPECT_EQ(cached("900"), nullptr);
  // Each key is journalled before and after its row goes, for one user only.
  EXPECT_EQ(topology_->version(), before + 4);
  reopen();
  EXPECT_FALSE(run(registry_->get_devices_from_registry(pn("111"))).has_value());
}

// The registry keeps its records in the topology's device-list cache: what one side evicts the other no
// longer sees, and every eviction is journalled.
TEST_F(RegistryTest, RecordsLiveInTheTopologysDeviceListCache) {
  auto shared = std::make_shared<zadazi::store::DeviceTopology>(
      *rt_, zadazi::store::PortableCacheSettings<zadazi::store::SharedDeviceList>{});
  topology_ = std::make_shared<DeviceTopology>(shared);
  registry_ = std::make_shared<DeviceRegistry>(store_, lid_pn_, topology_);
  store(record("111", {{0, std::nullopt, false}, {3, 1u, false}}));
  auto seen = run(shared->cached_device_list("111"));
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen->devices.size(), 2u);

  // Evicted behind the registry's back: the next read goes to the store and fills the cache again.
  ASSERT_TRUE(run(store_->update_device_list(record("111", {{0, std::nullopt, false}}))).has_value());
  const auto before = shared->version();
  run(shared->invalidate_device_list("111"));
  EXPECT_GT(shared->version(), before);
  EXPECT_EQ(cached("111"), nullptr);
  EXPECT_EQ(run(registry_->get_devices_from_registry(pn("111"))), (std::vector<Jid>{pn("111")}));
  EXPECT_NE(run(shared->cached_device_list("111")), nullptr);
}

// With an external cache store the registry's writers fill it, its reads never do.
TEST_F(RegistryTest, AnExternalCacheStoreIsWrittenOnlyByWriters) {
  auto outside = std::make_shared<OutsideCacheStore>();
  auto shared = std::make_shared<zadazi::store::DeviceTopology>(
      *rt_, zadazi::store::PortableCacheSettings<zadazi::store::SharedDeviceList>{}, outside);
  topology_ = std::make_shared<DeviceTopology>(shared);
  registry_ = std::make_shared<DeviceRegistry>(store_, lid_pn_, topology_);
  ASSERT_TRUE(run(store_->update_device_list(record("222", {{0, std::nullopt, false}}))).has_value());
  EXPECT_EQ(run(registry_->get_devices_from_registry(pn("222"))), (std::vector<Jid>{pn("222")}));
  EXPECT_TRUE(outside->entries.empty());

  store(record("111", {{0, std::nullopt, false}, {3, 1u, false}}, 42));
  const auto key = std::make_pair(std::string("device_registry"), std::string("111"));
  ASSERT_TRUE(outside->entries.contains(key));
  EXPECT_NE(outside->entries[key].find("\"raw_id\":42"), std::string::npos);
  run(registry_->invalidate_device_cache("111"));
  EXPECT_FALSE(outside->entries.contains(key));
}

TEST(DeviceTopologyTest, JournalAnswersWhetherKeysChanged) {
  zadazi::runtime::TestRuntime rt;
  DeviceTopology t(rt);
  const std::vector<std::string> a{"111"}, b{"222"};
  const auto h = [](std::string_view k) { return std::vector<std::uint64_t>{DeviceTopology::key_hash(k)}; };
  t.record_changes(a);
  const auto v1 = t.version();
  t.record_changes(b);
  EXPECT_TRUE(t.unchanged_since(v1, h("111")));
  EXPECT_FALSE(t.unchanged_since(v1, h("222")));
  EXPECT_FALSE(t.unchanged_since(0, h("111")));
  EXPECT_TRUE(t.unchanged_since(0, {}));

  // Past the bound the oldest entries go and a reader from before them can no longer trust the journal.
  std::vector<std::string> many;
  for (int i = 0; i < 4096; ++i) many.push_back("u" + std::to_string(i));
  t.record_changes(many);
  EXPECT_FALSE(t.unchanged_since(v1, h("999")));
  EXPECT_TRUE(t.unchanged_since(t.version(), h("u1")));
}

TEST_F(RegistryTest, AddressTranslation) {
  learn("900", "111");
  struct Case {
    Jid in;
    std::optional<Jid> alternate;
    Jid lid_form;
  };
  const Case cases[] = {
      {pn("111", 3), lid("900", 3), lid("900", 3)},
      {lid("900", 2), pn("111", 2), lid("900", 2)},
      {Jid("111", JidServer::Hosted, 0, 99), std::nullopt, Jid("900", JidServer::HostedLid, 0, 99)},
      {lid("901"), std::nullopt, lid("901")},
      {Jid("123-456", JidServer::Group), std::nullopt, Jid("123-456", JidServer::Group)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(mapping_->get_alternate_jid(c.in)), c.alternate) << c.in.to_string();
    EXPECT_EQ(run(mapping_->resolve_lid_jid(c.in)), c.lid_form) << c.in.to_string();
  }
  EXPECT_EQ(run(mapping_->one_to_one_chat_jid(lid("900", 2), false)), pn("111"));
  EXPECT_EQ(run(mapping_->one_to_one_chat_jid(pn("111", 2), true)), lid("900", 2));
  EXPECT_EQ(run(mapping_->one_to_one_chat_jid(lid("901", 2), false)), lid("901"));
}

TEST_F(RegistryTest, StoredMappingRefillsTheCacheOnce) {
  learn("900", "111");
  reopen();
  EXPECT_FALSE(lid_for_pn("111").has_value());
  auto first = run(mapping_->resolve_alternate_jid("900", true));
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ(*(*first)->phone_number, "111");
  EXPECT_EQ((*first)->learning_source, LearningSource::Usync);
  EXPECT_EQ(lid_for_pn("111"), "900");
  auto unknown = run(mapping_->resolve_alternate_jid("555", false));
  ASSERT_TRUE(unknown.has_value());
  EXPECT_FALSE(unknown->has_value());
}

}  // namespace
}  // namespace orvalis::devices::testing
