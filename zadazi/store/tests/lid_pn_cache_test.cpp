#include "zadazi/store/lid_pn_cache.h"

#include <gtest/gtest.h>

#include "fake_cache_store.h"
#include "platform/log/testing.h"
#include "run_task.h"
#include "zadazi/runtime/test_runtime.h"

namespace zadazi::store {
namespace {

using platform::log::testing::CapturingLogger;
using platform::log::testing::ScopedLogger;
using testing::FakeCacheStore;
using testing::run_to_end;

constexpr LearningSource kUsync = LearningSource::Usync;

struct LidPnFixture : ::testing::Test {
  runtime::TestRuntime rt;
  LidPnCache cache{rt, LidPnCacheSettings{}};

  void put(LidPnEntry e, std::optional<WarmupHints> hints = std::nullopt) {
    run_to_end(rt, [](LidPnCache& c, LidPnEntry entry, std::optional<WarmupHints> h) -> runtime::Task<void> {
      auto guard = co_await c.mapping_lock();
      co_await c.put_mapping(std::move(entry), h, guard);
    }(cache, std::move(e), hints));
  }
  void mark(std::string_view pn, std::string_view lid) {
    run_to_end(rt, cache.mark_persisted(share_text(pn), share_text(lid)));
  }
  bool marked(std::string_view pn, std::string_view lid) {
    return run_to_end(rt, cache.is_marked_persisted(std::string(pn), std::string(lid)));
  }
  std::optional<LidPnEntry> by_pn(std::string_view pn) {
    return run_to_end(rt, cache.get_entry_by_pn(std::string(pn)));
  }
  std::optional<LidPnEntry> by_lid(std::string_view lid) {
    return run_to_end(rt, cache.get_entry_by_lid(std::string(lid)));
  }
  std::optional<std::string> hashed(std::string_view user) {
    return run_to_end(rt, cache.lid_for_contact_hash(contact_hash(user)));
  }
  ChangeJournal::State journal() { return cache.journal()->state(); }
  // The keys recorded under the newest sequence number.
  std::vector<std::uint64_t> last_ticket_keys() {
    const auto s = journal();
    std::vector<std::uint64_t> keys;
    for (const auto& c : s.entries) {
      if (c.seq == s.seq) keys.push_back(c.key & ~kKeyedBit);
    }
    return keys;
  }
  static std::vector<std::uint64_t> hashes(std::initializer_list<std::string_view> users) {
    std::vector<std::uint64_t> out;
    for (auto u : users) out.push_back(journal_key_hash(u));
    return out;
  }
};

TEST(ContactHash, KnownValues) {
  EXPECT_EQ(contact_hash(""), 9216657u);
  EXPECT_EQ(contact_hash("abc"), 652679u);
}

TEST_F(LidPnFixture, FirstMappingFillsBothSidesHashesJournalAndTopology) {
  auto topology = std::make_shared<DeviceTopology>(rt, PortableCacheSettings<SharedDeviceList>{});
  cache.set_topology_link(topology);
  mark("P1", "L1");
  put(LidPnEntry::make("L1", "P1", 100, kUsync));
  EXPECT_EQ(by_pn("P1"), LidPnEntry::make("L1", "P1", 100, kUsync));
  EXPECT_EQ(by_lid("L1"), LidPnEntry::make("L1", "P1", 100, kUsync));
  EXPECT_EQ(hashed("L1"), "L1");
  EXPECT_EQ(hashed("P1"), "L1");
  EXPECT_FALSE(marked("P1", "L1")) << "a relinked phone number loses its mark";
  EXPECT_EQ(journal().seq, 1u);
  EXPECT_EQ(last_ticket_keys(), hashes({"L1", "P1"}));
  EXPECT_EQ(journal().open_tickets, 0u) << "the ticket closes when the put returns";
  EXPECT_EQ(topology->version(), 1u);
  const auto told = topology_key_hashes(std::vector<std::string_view>{"L1", "P1"});
  EXPECT_TRUE(topology->changed_since(0, told));

  // The same entry again: rewritten, not journalled, marks untouched, the topology told again.
  mark("P1", "L1");
  put(LidPnEntry::make("L1", "P1", 100, kUsync));
  EXPECT_EQ(journal().seq, 1u);
  EXPECT_TRUE(marked("P1", "L1"));
  EXPECT_EQ(topology->version(), 2u);
}

TEST_F(LidPnFixture, OlderEntryTakesOnlyTheLidSideAndATieOverwrites) {
  struct Case {
    std::int64_t created_at;
    std::string_view pn_side_lid;  // who by_pn[P1] names afterwards
    std::string_view p1_hash;      // where the contact hash of P1 points
    bool mark_kept_when_it_names_l1;
  };
  const Case cases[] = {{100, "L1", "L1", true}, {200, "L2", "L2", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.created_at);
    runtime::TestRuntime rt2;
    LidPnCache fresh(rt2, LidPnCacheSettings{});
    auto put2 = [&](LidPnEntry e) {
      run_to_end(rt2, [](LidPnCache& cc, LidPnEntry entry) -> runtime::Task<void> {
        auto guard = co_await cc.mapping_lock();
        co_await cc.put_mapping(std::move(entry), std::nullopt, guard);
      }(fresh, std::move(e)));
    };
    put2(LidPnEntry::make("L1", "P1", 200, kUsync));
    run_to_end(rt2, fresh.mark_persisted(share_text("P1"), share_text("L1")));
    const auto seq_before = fresh.journal()->state().seq;
    put2(LidPnEntry::make("L2", "P1", c.created_at, kUsync));
    EXPECT_EQ(*run_to_end(rt2, fresh.get_lid_for_pn("P1")), c.pn_side_lid);
    EXPECT_EQ(*run_to_end(rt2, fresh.get_pn_for_lid("L2")), "P1") << "the LID side always takes the new entry";
    EXPECT_EQ(*run_to_end(rt2, fresh.lid_for_contact_hash(contact_hash("L2"))), "L2");
    EXPECT_EQ(*run_to_end(rt2, fresh.lid_for_contact_hash(contact_hash("P1"))), c.p1_hash);
    EXPECT_EQ(run_to_end(rt2, fresh.is_marked_persisted("P1", "L1")), c.mark_kept_when_it_names_l1);
    const auto s = fresh.journal()->state();
    EXPECT_EQ(s.seq, seq_before + 1);
    std::vector<std::uint64_t> keys;
    for (const auto& ch : s.entries) {
      if (ch.seq == s.seq) keys.push_back(ch.key & ~kKeyedBit);
    }
    EXPECT_EQ(keys, hashes({"L2", "P1", "L1"}));
  }
}

TEST_F(LidPnFixture, OlderEntryDropsTheMarkOfItsPhoneNumberOnlyWhenItNamesTheNewLid) {
  put(LidPnEntry::make("L1", "P1", 200, kUsync));
  mark("P1", "L2");
  put(LidPnEntry::make("L2", "P1", 100, kUsync));
  EXPECT_FALSE(marked("P1", "L2"));
}

TEST_F(LidPnFixture, MovedLidDropsTheNewPhoneNumbersMarkAndTheOldOneOnlyWhenItNamesTheLid) {
  put(LidPnEntry::make("L1", "P0", 100, kUsync));
  mark("P0", "L1");
  mark("P1", "L9");
  put(LidPnEntry::make("L1", "P1", 100, kUsync));
  EXPECT_FALSE(marked("P1", "L9")) << "P1 was relinked: its mark goes whatever it names";
  EXPECT_FALSE(marked("P0", "L1"));

  put(LidPnEntry::make("L3", "P3", 100, kUsync));
  mark("P3", "L7");
  put(LidPnEntry::make("L3", "P4", 100, kUsync));
  EXPECT_TRUE(marked("P3", "L7")) << "the old phone number's mark names another LID";
}

TEST_F(LidPnFixture, WarmupRowEqualToTheLiveEntriesWritesNothing) {
  put(LidPnEntry::make("L1", "P1", 100, kUsync));
  const auto seq = journal().seq;
  auto topology = std::make_shared<DeviceTopology>(rt, PortableCacheSettings<SharedDeviceList>{});
  cache.set_topology_link(topology);
  put(LidPnEntry::make("L1", "P1", 100, LearningSource::MigrationSyncOld), WarmupHints{100, true});
  EXPECT_EQ(journal().seq, seq);
  EXPECT_EQ(by_pn("P1")->learning_source, kUsync) << "the live entry stays";
  EXPECT_EQ(by_lid("L1")->learning_source, kUsync);
  EXPECT_EQ(topology->version(), 0u) << "warm-up rows are not told to the topology";
  EXPECT_EQ(hashed("P1"), "L1");
}

TEST_F(LidPnFixture, WarmupRowNeverOverwritesALidSideLearnedDuringTheWarmup) {
  put(LidPnEntry::make("L1", "P1", 300, kUsync));
  const auto seq = journal().seq;
  // A stored row, older, naming another phone number for L1.
  put(LidPnEntry::make("L1", "P2", 100, LearningSource::MigrationSyncOld), WarmupHints{std::nullopt, true});
  EXPECT_EQ(journal().seq, seq) << "the warm-up journals its rows itself, in one batch";
  EXPECT_EQ(*by_lid("L1")->phone_number, "P1");
  EXPECT_EQ(*by_pn("P2")->lid, "L1") << "the phone-number side of the row is new and is written";
  EXPECT_EQ(by_pn("P2")->learning_source, LearningSource::MigrationSyncOld);
}

// The pair neither map links answers a phone number the phone-number map does not know, never a LID, and
// gives way to the number's own mapping.
TEST_F(LidPnFixture, AnUnlinkedPairAnswersItsNumberUntilTheNumberIsMapped) {
  run_to_end(rt, cache.remember_unlinked_pair(share_text("P1"), share_text("L1")));
  EXPECT_EQ(run_to_end(rt, cache.get_lid_for_pn("P1")), "L1");
  EXPECT_EQ(run_to_end(rt, cache.get_pn_for_lid("L1")), std::nullopt);
  put(LidPnEntry::make("L2", "P1", 100, kUsync));
  EXPECT_EQ(run_to_end(rt, cache.get_lid_for_pn("P1")), "L2");
  EXPECT_EQ(run_to_end(rt, cache.unlinked_lid_for_pn("P1")), std::nullopt);
}

TEST_F(LidPnFixture, HasPersistedMappingNeedsTheMarkAndBothSides) {
  put(LidPnEntry::make("L1", "P1", 100, kUsync));
  EXPECT_FALSE(run_to_end(rt, cache.has_persisted_mapping("P1", "L1"))) << "no mark yet";
  mark("P1", "L1");
  EXPECT_TRUE(run_to_end(rt, cache.has_persisted_mapping("P1", "L1")));
  // The LID side moves to another phone number by a newer mapping, the mark of P1 stays.
  put(LidPnEntry::make("L1", "P9", 50, kUsync));
  mark("P1", "L1");
  EXPECT_EQ(*by_pn("P1")->lid, "L1");
  EXPECT_FALSE(run_to_end(rt, cache.has_persisted_mapping("P1", "L1")));
}

TEST_F(LidPnFixture, CaptureHoldsWritesUntilTakenAndNothingAfter) {
  LidPnCache fresh(rt, LidPnCacheSettings{});
  auto put_fresh = [&](LidPnEntry e, std::optional<WarmupHints> h) {
    run_to_end(rt, [](LidPnCache& cc, LidPnEntry entry, std::optional<WarmupHints> hh) -> runtime::Task<void> {
      auto guard = co_await cc.mapping_lock();
      co_await cc.put_mapping(std::move(entry), hh, guard);
    }(fresh, std::move(e), h));
  };
  put_fresh(LidPnEntry::make("L1", "P1", 1, kUsync), std::nullopt);
  put_fresh(LidPnEntry::make("L2", "P2", 1, kUsync), WarmupHints{});  // warm-up writes are not captured
  auto taken = fresh.take_capture();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->by_lid.size(), 1u);
  EXPECT_EQ(taken->by_pn.size(), 1u);
  EXPECT_EQ(*taken->by_pn.at("P1")->lid, "L1");
  put_fresh(LidPnEntry::make("L3", "P3", 1, kUsync), std::nullopt);
  EXPECT_FALSE(fresh.take_capture()) << "closed for good";
}

TEST(LidPnCacheSettingsTest, CapacityZeroStoresNoMarksAndOnlyAnUnboundedCacheJournals) {
  runtime::TestRuntime rt;
  LidPnCache zero(rt, LidPnCacheSettings{0, std::nullopt});
  run_to_end(rt, zero.mark_persisted(share_text("P1"), share_text("L1")));
  EXPECT_FALSE(run_to_end(rt, zero.is_marked_persisted("P1", "L1")));
  EXPECT_EQ(zero.journal()->state().seq, kJournalExhausted);

  LidPnCache timed(rt, LidPnCacheSettings{~std::uint64_t{0}, std::chrono::seconds(1)});
  EXPECT_EQ(timed.journal()->state().seq, kJournalExhausted);
  LidPnCache stored(rt, LidPnCacheSettings{}, std::make_shared<FakeCacheStore>());
  EXPECT_EQ(stored.journal()->state().seq, kJournalExhausted);
  LidPnCache exact(rt, LidPnCacheSettings{});
  EXPECT_EQ(exact.journal()->state().seq, 0u);
}

TEST(LidPnCacheStore, BothSidesLiveInTheStoreAndUnknownSourcesReadAsAbsent) {
  runtime::TestRuntime rt;
  CapturingLogger logger;
  ScopedLogger scope(&logger, platform::log::Level::Warn);
  auto store = std::make_shared<FakeCacheStore>();
  LidPnCache cache(rt, LidPnCacheSettings{100, std::chrono::hours(1)}, store);
  ASSERT_TRUE(cache.is_store());
  run_to_end(rt, [](LidPnCache& c) -> runtime::Task<void> {
    auto guard = co_await c.mapping_lock();
    co_await c.put_mapping(LidPnEntry::make("L1", "P1", 7, LearningSource::PeerLidMessage), std::nullopt, guard);
  }(cache));
  const std::string written = R"({"lid":"L1","phone_number":"P1","created_at":7,"learning_source":"peer_lid_message"})";
  EXPECT_EQ(store->value("lid_pn_by_lid", "L1"), written);
  EXPECT_EQ(store->value("lid_pn_by_pn", "P1"), written);
  EXPECT_EQ(store->last_ttl, std::chrono::hours(1));

  // Read by a second cache over the same store, as after a restart.
  LidPnCache again(rt, LidPnCacheSettings{100, std::chrono::hours(1)}, store);
  EXPECT_EQ(run_to_end(rt, again.get_entry_by_pn("P1")),
            LidPnEntry::make("L1", "P1", 7, LearningSource::PeerLidMessage));

  struct Case {
    std::string_view text;
    std::string_view warning_part;
  };
  const Case cases[] = {
      {R"({"lid":"L5","phone_number":"P5","created_at":1,"learning_source":"USYNC"})", "unknown LearningSource: USYNC"},
      {R"({"lid":"L5","phone_number":"P5","created_at":1,"learning_source":0})", "expected a known wire enum string"},
      {R"({"lid":"L5","phone_number":"P5","created_at":1.5,"learning_source":"usync"})",
       "floating point, expected i64"},
      {R"(["L5","P5",1])", "struct LidPnEntry with 4 elements"},
      {R"({"lid":"L5","lid":"L6","phone_number":"P5","created_at":1,"learning_source":"usync"})", "duplicate key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    store->entries[{"lid_pn_by_lid", "L5"}] = std::string(c.text);
    EXPECT_FALSE(run_to_end(rt, cache.get_entry_by_lid("L5")));
    auto logged = logger.take();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].message.find(c.warning_part), std::string::npos) << logged[0].message;
  }
  store->entries[{"lid_pn_by_lid", "L5"}] = R"(["L5","P5",1,"usync"])";
  EXPECT_EQ(*run_to_end(rt, cache.get_pn_for_lid("L5")), "P5");
}

TEST(LidPnCacheStore, AFailedLookupIsTreatedAsEmptyAndRewritten) {
  runtime::TestRuntime rt;
  CapturingLogger logger;
  ScopedLogger scope(&logger, platform::log::Level::Warn);
  auto store = std::make_shared<FakeCacheStore>();
  store->entries[{"lid_pn_by_pn", "P1"}] = "garbage";
  LidPnCache cache(rt, LidPnCacheSettings{}, store);
  run_to_end(rt, [](LidPnCache& c) -> runtime::Task<void> {
    auto guard = co_await c.mapping_lock();
    co_await c.put_mapping(LidPnEntry::make("L1", "P1", 7, kUsync), std::nullopt, guard);
  }(cache));
  EXPECT_EQ(*run_to_end(rt, cache.get_lid_for_pn("P1")), "L1");
  EXPECT_EQ(logger.take().size(), 1u);
}

}  // namespace
}  // namespace zadazi::store
