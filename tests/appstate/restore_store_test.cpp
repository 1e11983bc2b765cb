// A collection sent back by the primary device replaces the stored one on a real store file, raising the
// events of its records; a recovery whose LT-hash its records do not add up to is refused with the store
// unchanged.
#include <gtest/gtest.h>
#include <orvalis/appstate/collection.h>
#include <orvalis/appstate/restore.h>
#include <orvalis/sqlite_storage/sqlite_store.h>
#include <orvalis/sqlite_storage/testing/temp_dir.h>
#include <zadazi/runtime/test_runtime.h>

#include "fixture.h"
#include "message_schema/sync_action.schema.h"

namespace orvalis::appstate {
namespace {

namespace za = zadazi::appstate;
using RKind = RestoreResult::Kind;

class Events final : public client::EventHandler {
 public:
  std::vector<client::EventType> types;
  void handle_event(const std::shared_ptr<const client::ClientEvent>& event) override {
    if (event->get<client::AppStateActionEvent>()) types.push_back(event->type);
  }
};

class RestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sqlite_storage::SqliteStoreConfig config;
    config.key.emplace(std::span<const std::uint8_t, 32>(sqlite_storage::testing::kTestKey));
    auto opened = rt_->run(sqlite_storage::SqliteStore::open(rt_, dir_.file("session.db"), std::move(config)));
    ASSERT_TRUE(opened && *opened);
    store_ = **opened;
    processor_ = std::make_shared<AppStateProcessor>(store_, rt_);
    store::AppStateSyncKey key;
    const auto data = za::testing::key_data(9);
    key.key_data = zadazi::crypto::Secret<32>(std::span<const std::uint8_t, 32>(data.data(), 32));
    ASSERT_TRUE(*rt_->run(store_->set_app_state_sync_key(za::bytes_of(c_.key_id), key)));
  }
  za::RecoveryRecord record(const std::string& chat, std::uint8_t mac) {
    za::RecoveryRecord r;
    r.key_id = c_.key_id;
    r.value_mac = std::string(32, static_cast<char>(mac));
    auto& payload = r.payload.emplace();
    payload.index = R"(["pin_v1",")" + chat + R"("])";
    payload.value.emplace().pin_action.emplace().pinned = true;
    return r;
  }
  CollectionRecovery recovery(std::uint64_t version) {
    CollectionRecovery r;
    r.collection = "regular";
    r.version = version;
    r.records = {record("1@s.whatsapp.net", 1), record("2@s.whatsapp.net", 2)};
    za::LtHash sum{};
    za::lthash_apply(sum, std::vector<std::uint8_t>(32, 1), za::LtHashDirection::Add);
    za::lthash_apply(sum, std::vector<std::uint8_t>(32, 2), za::LtHashDirection::Add);
    r.lthash = std::string(sum.begin(), sum.end());
    return r;
  }
  RestoreResult restore(CollectionRecovery r, std::string asked = "regular", std::int64_t max = 2000) {
    auto done = rt_->run(
        restore_snapshot_recovery(*processor_, std::move(asked), std::move(r), ApplyTarget{bus_.get(), nullptr}, max));
    EXPECT_TRUE(done.has_value());
    return done.value_or(RestoreResult{});
  }
  std::optional<store::HashState> stored() { return **rt_->run(store_->get_app_state_version("regular")); }

  sqlite_storage::testing::TempDir dir_;
  std::shared_ptr<zadazi::runtime::TestRuntime> rt_ = std::make_shared<zadazi::runtime::TestRuntime>();
  std::shared_ptr<sqlite_storage::SqliteStore> store_;
  std::shared_ptr<AppStateProcessor> processor_;
  za::testing::Collection c_;
  std::shared_ptr<client::EventBus> bus_ = std::make_shared<client::EventBus>();
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
  client::SubscriptionHandle handle_ = bus_->subscribe_handle(client::EventMask::all(), events_);
};

TEST_F(RestoreTest, ARecoveryReplacesTheCollectionAndRaisesItsEvents) {
  const auto done = restore(recovery(9));
  EXPECT_EQ(done.kind, RKind::Restored) << done.text;
  EXPECT_EQ(done.text, "Recovered the regular collection from the primary device: 2 record(s)");
  EXPECT_EQ(events_->types,
            (std::vector<client::EventType>{client::EventType::PinUpdate, client::EventType::PinUpdate}));
  ASSERT_TRUE(stored());
  EXPECT_EQ(stored()->version, 9u);
  EXPECT_TRUE(stored()->bootstrapped);
  const auto index = za::compute_index_mac(c_.keys.index_key, za::bytes_of(R"(["pin_v1","2@s.whatsapp.net"])"));
  auto mac = **rt_->run(store_->get_app_state_mutation_mac("regular", index));
  ASSERT_TRUE(mac);
  EXPECT_EQ(mac->size(), 32u);

  // Not newer than what is held: discarded.
  const auto again = restore(recovery(9));
  EXPECT_EQ(again.kind, RKind::Discarded);
  EXPECT_EQ(again.text, "Discarding the primary's regular at v9: this side already holds v9");
}

TEST_F(RestoreTest, ARecoveryWhoseHashItsRecordsDoNotMakeIsRefused) {
  struct Row {
    const char* name;
    std::function<void(CollectionRecovery&)> change;
  };
  const Row rows[] = {
      {"hash changed", [](auto& r) { (*r.lthash)[3] ^= 1; }},
      {"record MAC changed", [](auto& r) { (*r.records[1].value_mac)[0] ^= 1; }},
      {"record dropped", [](auto& r) { r.records.pop_back(); }},
  };
  for (const auto& row : rows) {
    auto r = recovery(4);
    row.change(r);
    const auto done = restore(std::move(r));
    EXPECT_EQ(done.kind, RKind::Failed) << row.name;
    EXPECT_EQ(done.text,
              "Failed to apply the snapshot recovery for regular: snapshot recovery for regular: its "
              "ltHash is not the sum of its records' value MACs")
        << row.name;
    EXPECT_FALSE(stored()) << row.name;
    EXPECT_TRUE(events_->types.empty()) << row.name;
  }
}

TEST_F(RestoreTest, RefusalsAndChecks) {
  EXPECT_EQ(restore(recovery(3), "critical_block").text, "Refusing snapshot recovery for critical_block: BlockList");
  EXPECT_EQ(restore(recovery(3), "nonsense").text, "Refusing snapshot recovery for nonsense: UnknownCollection");
  EXPECT_EQ(restore(recovery(3), "regular", 1).text,
            "Snapshot recovery for regular carries 2 records, over the 1 allowed; refusing it");
  EXPECT_EQ(restore(recovery(3), "regular_low").text,
            "Failed to apply the snapshot recovery for regular_low: snapshot recovery is for regular, not the "
            "regular_low that was asked for");
  auto short_hash = recovery(3);
  short_hash.lthash->pop_back();
  EXPECT_EQ(restore(std::move(short_hash)).kind, RKind::Failed);
  EXPECT_EQ(restore(recovery(3), "regular", 0).kind, RKind::Restored);  // 0: no limit
}

}  // namespace
}  // namespace orvalis::appstate
