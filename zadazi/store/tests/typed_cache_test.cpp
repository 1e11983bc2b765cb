#include "zadazi/store/typed_cache.h"

#include <gtest/gtest.h>

#include "fake_cache_store.h"
#include "platform/log/testing.h"
#include "run_task.h"
#include "zadazi/base/redaction.h"
#include "zadazi/runtime/test_runtime.h"
#include "zadazi/store/cache_record.h"
#include "zadazi/store/device_topology.h"

namespace zadazi::store {
namespace {

using binary::Jid;
using binary::JidServer;
using platform::log::testing::CapturingLogger;
using platform::log::testing::ScopedLogger;
using testing::FakeCacheStore;
using testing::run_to_end;

json::Result<Jid> jid_from(std::string_view text) {
  Jid out;
  auto ok = read_whole(text, [&out](json::Reader& in) -> json::Result<void> {
    auto j = read_jid_record(in);
    if (!j) return std::unexpected(j.error());
    out = *j;
    return {};
  });
  if (!ok) return std::unexpected(ok.error());
  return out;
}

std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(CacheRecord, JidReadingRules) {
  const std::string good = R"({"user":"123","server":"lid","agent":0,"device":7,"integrator":0})";
  struct Case {
    std::string text;
    bool ok;
    std::string_view error_part;
  };
  const Case cases[] = {
      {good, true, ""},
      {good + "\n \t\r", true, ""},
      {good + " x", false, "data after the value"},
      {R"({"extra":{"a":[1,{"b":null}]},"user":"1","server":"s.whatsapp.net","agent":0,"device":0,"integrator":0})",
       true, ""},
      {R"({"user":"1","server":"unknown","agent":0,"device":0,"integrator":0})", false, "unknown server (7 bytes)"},
      {R"({"user":"1","server":"LID","agent":0,"device":0,"integrator":0})", false, "unknown server (3 bytes)"},
      {R"({"user":"1","server":"lid","agent":256,"device":0,"integrator":0})", false, "integer `256`, expected u8"},
      {R"({"user":"1","server":"lid","agent":0,"device":-1,"integrator":0})", false, "integer `-1`, expected u16"},
      {R"({"user":"1","server":"lid","agent":0,"device":1.5,"integrator":0})", false, "floating point, expected u16"},
      {R"({"user":"1","server":"lid","agent":0,"device":"1","integrator":0})", false,
       "invalid type: string, expected u16"},
      {R"({"user":"1","user":"2","server":"lid","agent":0,"device":0,"integrator":0})", false, "duplicate key"},
      {R"({"user":"1","server":"lid","agent":0,"device":0})", false, "missing field `integrator`"},
      {R"(["1","lid",0,3,0])", true, ""},
      {R"(["1","lid",0,3])", false, "invalid length 4, expected struct Jid with 5 elements"},
      {R"(["1","lid",0,3,0,9])", false, "expected struct Jid with 5 elements"},
      {R"("1@lid")", false, "invalid type: string, expected struct Jid"},
      {"null", false, "invalid type: null"},
      // The record is the first level: 126 more levels inside it are allowed, 127 are not.
      {R"({"x":)" + nested_arrays(126) + R"(,"user":"1","server":"lid","agent":0,"device":0,"integrator":0})", true,
       ""},
      {R"({"x":)" + nested_arrays(127) + R"(,"user":"1","server":"lid","agent":0,"device":0,"integrator":0})", false,
       "nesting deeper than 127"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 120));
    auto j = jid_from(c.text);
    ASSERT_EQ(j.has_value(), c.ok) << (j ? std::string() : j.error().message());
    if (!c.ok) {
      EXPECT_NE(j.error().message().find(c.error_part), std::string::npos) << j.error().message();
    }
  }
  auto array = jid_from(R"(["1","lid",0,3,0])");
  ASSERT_TRUE(array);
  EXPECT_EQ(*array, Jid("1", JidServer::Lid, 0, 3, 0));
}

TEST(CacheRecord, JidWrittenCompactlyAndReadBack) {
  const Jid jid("12\"3", JidServer::HostedLid, 0, 4, 9);
  std::string out;
  write_jid_record(out, jid);
  EXPECT_EQ(out, R"({"user":"12\"3","server":"hosted.lid","agent":0,"device":4,"integrator":9})");
  auto back = jid_from(out);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, jid);
}

TEST(CacheRecord, DeviceInfoDefaults) {
  struct Case {
    std::string_view text;
    DeviceInfo expected;
    std::string_view written;
  };
  const Case cases[] = {
      {R"({"device_id":3})", {3, std::nullopt, false}, R"({"device_id":3,"key_index":null,"is_hosted":false})"},
      {R"({"device_id":3,"key_index":null,"is_hosted":true})",
       {3, std::nullopt, true},
       R"({"device_id":3,"key_index":null,"is_hosted":true})"},
      {R"({"is_hosted":false,"key_index":4294967295,"device_id":65535})",
       {65535, 4294967295u, false},
       R"({"device_id":65535,"key_index":4294967295,"is_hosted":false})"},
      {R"([2,null])", {2, std::nullopt, false}, R"({"device_id":2,"key_index":null,"is_hosted":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    DeviceInfo got;
    auto ok = read_whole(c.text, [&got](json::Reader& in) -> json::Result<void> {
      auto d = read_device_info(in);
      if (!d) return std::unexpected(d.error());
      got = *d;
      return {};
    });
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(got, c.expected);
    std::string written;
    write_device_info(written, got);
    EXPECT_EQ(written, c.written);
  }
  // The array form needs the key index element (null allowed); the object form does not.
  auto short_array = read_whole("[2]", [](json::Reader& in) -> json::Result<void> {
    auto d = read_device_info(in);
    if (!d) return std::unexpected(d.error());
    return {};
  });
  ASSERT_FALSE(short_array);
  EXPECT_NE(short_array.error().message().find("struct DeviceInfoDe with 3 elements"), std::string::npos);
}

DeviceListRecord list_of(std::string user, std::vector<DeviceInfo> devices, std::int64_t ts = 5) {
  DeviceListRecord r;
  r.user = std::make_shared<const std::string>(std::move(user));
  r.devices = std::move(devices);
  r.timestamp = ts;
  return r;
}

TEST(DeviceListRecordCodec, WrittenFormAndRoundTrip) {
  using Codec = RecordCodec<DeviceListRecord>;
  std::string out;
  Codec::encode(list_of("111", {}), out);
  EXPECT_EQ(out, R"({"user":"111","devices":[],"timestamp":5,"phash":null})");
  auto back = Codec::decode(out);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, list_of("111", {}));

  auto full = list_of("111", {{0, 7u, false}, {3, std::nullopt, true}}, -9);
  full.phash = "2:abc";
  full.raw_id = 4000000000u;
  out.clear();
  Codec::encode(full, out);
  EXPECT_EQ(
      out, R"({"user":"111","devices":[{"device_id":0,"key_index":7,"is_hosted":false},)"
           R"({"device_id":3,"key_index":null,"is_hosted":true}],"timestamp":-9,"phash":"2:abc","raw_id":4000000000})");
  back = Codec::decode(out);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, full);
}

TEST(DeviceListRecordCodec, ReadingTable) {
  struct Case {
    std::string_view text;
    bool ok;
    std::string_view error_part;
  };
  const Case cases[] = {
      {R"({"user":"1","devices":[{"device_id":2}],"timestamp":3})", true, ""},
      {R"({"devices":[],"timestamp":3,"user":"1","phash":null,"raw_id":null,"more":[{}]})", true, ""},
      {R"({"user":"1","devices":[]})", false, "missing field `timestamp`"},
      {R"({"user":"1","devices":[],"timestamp":3,"timestamp":4})", false, "duplicate key"},
      {R"(["1",[],3,null])", true, ""},
      {R"(["1",[],3,"h",12])", true, ""},
      {R"(["1",[],3])", false, "struct DeviceListRecordDe with 5 elements"},
      {R"({"user":"1","devices":[{"device_id":2,"device_id":3}],"timestamp":3})", false, "duplicate key"},
      {R"({"user":"1","devices":[],"timestamp":3,"raw_id":4294967296})", false, "integer `4294967296`, expected u32"},
      {R"({"user":"1","devices":[],"timestamp":3}x)", false, "data after the value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = RecordCodec<DeviceListRecord>::decode(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << (r ? std::string() : r.error().message());
    if (!c.ok) {
      EXPECT_NE(r.error().message().find(c.error_part), std::string::npos) << r.error().message();
    }
  }
  auto four = RecordCodec<DeviceListRecord>::decode(R"(["1",[],3,null])");
  ASSERT_TRUE(four);
  EXPECT_FALSE(four->raw_id);
  EXPECT_FALSE(four->phash);
}

TEST(DeviceListRecordFromStored, MovesEveryFieldAndDropsSpareCapacity) {
  DeviceListRecordDe stored;
  stored.user = "a user text longer than any inline buffer";
  const char* user_bytes = stored.user.data();
  stored.devices.reserve(64);
  stored.devices.push_back({4, 9u, true});
  stored.timestamp = -3;
  stored.phash = std::string("2:ph");
  stored.phash->reserve(200);
  stored.raw_id = 77u;

  const auto record = DeviceListRecord::from_stored(std::move(stored));
  ASSERT_TRUE(record.user);
  EXPECT_EQ(*record.user, "a user text longer than any inline buffer");
  EXPECT_EQ(record.user->data(), user_bytes);  // moved, not copied
  ASSERT_EQ(record.devices.size(), 1u);
  EXPECT_EQ(record.devices[0], (DeviceInfo{4, 9u, true}));
  EXPECT_EQ(record.devices.capacity(), 1u);
  EXPECT_EQ(record.timestamp, -3);
  ASSERT_TRUE(record.phash);
  EXPECT_EQ(*record.phash, "2:ph");
  EXPECT_LT(record.phash->capacity(), 200u);
  EXPECT_EQ(record.raw_id, 77u);

  // An empty stored form still gives a record with a (shared, empty) user text.
  const auto empty = DeviceListRecord::from_stored(DeviceListRecordDe{});
  ASSERT_TRUE(empty.user);
  EXPECT_TRUE(empty.user->empty());
  EXPECT_FALSE(empty.phash);
  EXPECT_FALSE(empty.raw_id);
}

struct StoreModeFixture : ::testing::Test {
  runtime::TestRuntime rt;
  std::shared_ptr<FakeCacheStore> store = std::make_shared<FakeCacheStore>();
  CapturingLogger logger;
  ScopedLogger scope{&logger, platform::log::Level::Warn};
  DeviceListCache cache{store, std::string(kDeviceListNamespace), std::chrono::seconds(30)};

  std::vector<std::string> warnings() {
    std::vector<std::string> out;
    for (auto& r : logger.take()) out.push_back(r.message);
    return out;
  }
};

TEST_F(StoreModeFixture, AbsentIsSilentAndUnreadableIsAWarnedMiss) {
  EXPECT_EQ(run_to_end(rt, cache.get("111")), nullptr);
  EXPECT_TRUE(warnings().empty());

  store->entries[{"device_registry", "111"}] = "{}";
  EXPECT_EQ(run_to_end(rt, cache.get("111")), nullptr);
  auto logged = warnings();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("TypedCache[device_registry]: deserialise failed for "), std::string::npos) << logged[0];
  EXPECT_NE(logged[0].find("missing field `user`"), std::string::npos) << logged[0];
  EXPECT_EQ(base::without_redaction_tags(logged[0]).find("111"), std::string::npos) << "the key text is logged redacted";
  // The unreadable entry is left alone until overwritten.
  EXPECT_EQ(store->value("device_registry", "111"), "{}");
}

TEST_F(StoreModeFixture, InsertWritesCompactJsonWithTheTimeToLiveAndEveryGetDecodesAgain) {
  run_to_end(rt, cache.insert("111", std::make_shared<const DeviceListRecord>(list_of("111", {{1, 2u, false}}))));
  EXPECT_EQ(store->value("device_registry", "111"),
            R"({"user":"111","devices":[{"device_id":1,"key_index":2,"is_hosted":false}],"timestamp":5,"phash":null})");
  EXPECT_EQ(store->last_ttl, std::chrono::seconds(30));
  auto a = run_to_end(rt, cache.get("111"));
  auto b = run_to_end(rt, cache.get("111"));
  ASSERT_TRUE(a && b);
  EXPECT_NE(a.get(), b.get()) << "nothing is memoised in store mode";
  EXPECT_EQ(*a, list_of("111", {{1, 2u, false}}));
  EXPECT_TRUE(warnings().empty());
}

TEST_F(StoreModeFixture, StoreFailuresAreLoggedAndHidden) {
  store->fail_get = store->fail_set = store->fail_delete = true;
  EXPECT_EQ(run_to_end(rt, cache.get("111")), nullptr);
  run_to_end(rt, cache.insert("111", std::make_shared<const DeviceListRecord>(list_of("111", {}))));
  auto removed = run_to_end(rt, cache.invalidate("111"));
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message, "read-only store");
  auto contained = run_to_end(rt, cache.contains("111"));
  ASSERT_FALSE(contained) << "contains hands the store's error back";
  auto logged = warnings();
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_NE(logged[0].find("TypedCache[device_registry]: get("), std::string::npos);
  EXPECT_NE(logged[0].find(") error: store unavailable"), std::string::npos);
  EXPECT_NE(logged[1].find("TypedCache[device_registry]: set("), std::string::npos);
  EXPECT_NE(logged[2].find("TypedCache[device_registry]: delete("), std::string::npos);
}

// Unlike get, lookup keeps absent, unreadable and a failed store apart.
TEST_F(StoreModeFixture, LookupTellsAbsentUnreadableAndFailedApart) {
  store->entries[{"device_registry", "222"}] = "{}";
  run_to_end(rt, cache.insert("333", std::make_shared<const DeviceListRecord>(list_of("333", {{1, 2u, false}}))));
  auto absent = run_to_end(rt, cache.lookup("111"));
  ASSERT_TRUE(absent);
  EXPECT_TRUE(absent->absent());
  auto unreadable = run_to_end(rt, cache.lookup("222"));
  ASSERT_TRUE(unreadable);
  EXPECT_TRUE(unreadable->unreadable);
  EXPECT_FALSE(unreadable->record);
  auto present = run_to_end(rt, cache.lookup("333"));
  ASSERT_TRUE(present && present->record);
  EXPECT_FALSE(present->unreadable);
  EXPECT_EQ(*present->record, list_of("333", {{1, 2u, false}}));
  store->fail_get = true;
  auto failed = run_to_end(rt, cache.lookup("333"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "store unavailable");
  auto logged = warnings();
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_NE(logged[0].find("deserialise failed for "), std::string::npos) << logged[0];
  EXPECT_NE(logged[1].find(") error: store unavailable"), std::string::npos) << logged[1];
}

TEST_F(StoreModeFixture, MaintenanceAndMemoryOnlyInsertMakeNoStoreCall) {
  run_to_end(rt, cache.run_maintenance());
  run_to_end(rt, cache.insert_in_memory("111", std::make_shared<const DeviceListRecord>(list_of("111", {}))));
  EXPECT_EQ(store->calls, 0);
  // contains reads the entry without decoding it.
  store->entries[{"device_registry", "222"}] = "not json";
  EXPECT_EQ(run_to_end(rt, cache.contains("222")), CacheStoreResult<bool>(true));
  EXPECT_EQ(run_to_end(rt, cache.contains("333")), CacheStoreResult<bool>(false));
  EXPECT_TRUE(warnings().empty());
}

TEST_F(StoreModeFixture, TextThatIsNotUtf8IsNotWritten) {
  run_to_end(rt, cache.insert("111", std::make_shared<const DeviceListRecord>(list_of("\xff\xfe", {}))));
  EXPECT_EQ(store->calls, 0);
  auto logged = warnings();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("TypedCache[device_registry]: serialise failed for "), std::string::npos);
}

TEST(TypedCacheMemory, ChosenWithoutAStoreAndBehavesAsThePortableCache) {
  runtime::TestRuntime rt;
  PortableCacheSettings<SharedDeviceList> settings;
  settings.max_capacity = 10;
  settings.time_to_live = std::chrono::seconds(5);
  DeviceListCache memory(rt, settings, nullptr, "device_registry");
  ASSERT_FALSE(memory.is_store());
  auto record = std::make_shared<const DeviceListRecord>(list_of("111", {}));
  run_to_end(rt, memory.insert_in_memory("111", record));
  EXPECT_EQ(run_to_end(rt, memory.get("111")), record) << "memory mode hands out the shared record itself";
  auto looked = run_to_end(rt, memory.lookup("111"));
  ASSERT_TRUE(looked);
  EXPECT_EQ(looked->record, record);
  auto missing = run_to_end(rt, memory.lookup("222"));
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->absent());
  EXPECT_EQ(run_to_end(rt, memory.contains("111")), CacheStoreResult<bool>(true));
  rt.advance(std::chrono::seconds(5));
  EXPECT_EQ(run_to_end(rt, memory.get("111")), nullptr);
  run_to_end(rt, memory.insert("111", record));
  EXPECT_TRUE(run_to_end(rt, memory.invalidate("111")));
  EXPECT_EQ(run_to_end(rt, memory.get("111")), nullptr);

  auto store = std::make_shared<FakeCacheStore>();
  DeviceListCache stored(rt, settings, store, "device_registry");
  ASSERT_TRUE(stored.is_store());
  run_to_end(rt, stored.insert("111", record));
  EXPECT_EQ(store->last_ttl, std::chrono::seconds(5)) << "the store's time-to-live is the settings'";
}

struct TopologyFixture : ::testing::Test {
  runtime::TestRuntime rt;
  std::shared_ptr<FakeCacheStore> store = std::make_shared<FakeCacheStore>();
  DeviceTopology topology{rt, PortableCacheSettings<SharedDeviceList>{}, store};
};

TEST_F(TopologyFixture, InvalidatingAnUncachedUserStillRecordsAChange) {
  EXPECT_EQ(topology.version(), 0u);
  run_to_end(rt, topology.invalidate_device_list("111"));
  EXPECT_EQ(topology.version(), 1u);
  const auto view = topology.journal_view();
  EXPECT_EQ(view.entries, 1u);
  EXPECT_EQ(view.total_keys, 1u);
}

TEST_F(TopologyFixture, AFailedDeleteStillRecordsTheChange) {
  CapturingLogger logger;
  ScopedLogger scope(&logger, platform::log::Level::Warn);
  store->entries[{"device_registry", "111"}] = R"({"user":"111","devices":[],"timestamp":1})";
  store->fail_delete = true;
  const std::uint64_t before = topology.version();
  run_to_end(rt, topology.invalidate_device_list("111"));
  EXPECT_EQ(topology.version(), before + 1);
  const std::uint64_t key = topology_key_hash("111");
  EXPECT_TRUE(topology.changed_since(before, std::span(&key, 1)));
  EXPECT_EQ(logger.take().size(), 1u);
}

TEST_F(TopologyFixture, ChangedSinceLooksOnlyAtNewerEntriesForTheGivenUsers) {
  const std::string_view ab[] = {"222", "111", "222"};
  topology.record_change(ab);
  EXPECT_EQ(topology.journal_view().total_keys, 2u) << "duplicates are hashed once";
  const std::uint64_t v1 = topology.version();
  const std::string_view c[] = {"333"};
  topology.record_change(c);
  topology.record_change({});  // no users: the version moves, nothing is appended
  EXPECT_EQ(topology.version(), v1 + 2);
  EXPECT_EQ(topology.journal_view().entries, 2u);

  const std::string_view users_a[] = {"111", "999"};
  const std::string_view users_c[] = {"333"};
  const auto a = topology_key_hashes(users_a);
  const auto cc = topology_key_hashes(users_c);
  EXPECT_TRUE(topology.changed_since(0, a));
  EXPECT_FALSE(topology.changed_since(v1, a));
  EXPECT_TRUE(topology.changed_since(v1, cc));
  EXPECT_FALSE(topology.changed_since(topology.version(), cc));
}

TEST_F(TopologyFixture, JournalKeepsTheLast4096KeysAndRaisesItsFloor) {
  const std::uint64_t first = topology.version() + 1;
  for (int i = 0; i < 4097; ++i) {
    const std::string user = std::to_string(1000000 + i);
    const std::string_view users[] = {user};
    topology.record_change(users);
  }
  const auto view = topology.journal_view();
  EXPECT_EQ(view.entries, 4096u);
  EXPECT_EQ(view.total_keys, 4096u);
  EXPECT_EQ(view.floor, first);
  EXPECT_EQ(view.oldest_version, first + 1);
  // Work done before the floor cannot be answered from the journal any more.
  const std::uint64_t nobody = topology_key_hash("nobody");
  EXPECT_TRUE(topology.changed_since(first - 1, std::span(&nobody, 1)));
  EXPECT_FALSE(topology.changed_since(first, std::span(&nobody, 1)));
}

TEST(DeviceTopologyJournal, AnEntryLargerThanTheBoundEmptiesTheJournal) {
  runtime::TestRuntime rt;
  DeviceTopology topology(rt, PortableCacheSettings<SharedDeviceList>{});
  std::vector<std::string> texts;
  for (int i = 0; i < 4097; ++i) texts.push_back(std::to_string(i));
  std::vector<std::string_view> users(texts.begin(), texts.end());
  topology.record_change(users);
  const auto view = topology.journal_view();
  EXPECT_EQ(view.entries, 0u);
  EXPECT_EQ(view.total_keys, 0u);
  EXPECT_EQ(view.floor, topology.version());
}

}  // namespace
}  // namespace zadazi::store
