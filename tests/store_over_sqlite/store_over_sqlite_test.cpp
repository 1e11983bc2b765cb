// The store contract and the Signal cache over the SQLite store, on a real keyed file in a private folder.
#include <gtest/gtest.h>
#include <zadazi/crypto/random.h>
#include <zadazi/libsignal/protocol/sender.h>
#include <zadazi/runtime/test_runtime.h>
#include <zadazi/store/signal_cache.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "orvalis/persistence/device_record.h"
#include "orvalis/sqlite_storage/sql/connection.h"
#include "orvalis/sqlite_storage/sqlite_store.h"
#include "orvalis/sqlite_storage/testing/temp_dir.h"
#include "orvalis/store/signal_row_adapter.h"

namespace orvalis::store {
namespace {

namespace zs = zadazi::store;
using sqlite_storage::SqliteStore;
using zadazi::keys::ProtocolAddress;

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }
IdentityKey key_of(std::uint8_t fill) {
  IdentityKey k;
  k.fill(fill);
  return k;
}

class StoreOverSqlite : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }

  void reopen() {
    adapter_.reset();
    store_.reset();
    sqlite_storage::SqliteStoreConfig config;
    config.key.emplace(std::span<const std::uint8_t, 32>(sqlite_storage::testing::kTestKey));
    config.connection_timeout = std::chrono::milliseconds(1500);
    auto opened = run(SqliteStore::open(rt_, path(), std::move(config)));
    ASSERT_TRUE(opened.has_value()) << error_chain(opened.error());
    store_ = *opened;
    adapter_ = std::make_unique<SignalRowAdapter>(*store_);
  }

  std::string path() const { return dir_.file("session.db"); }

  template <typename T>
  T run(zadazi::runtime::Task<T> task) {
    auto out = rt_->run(std::move(task));
    EXPECT_TRUE(out.has_value()) << "the task did not finish without the clock";
    return std::move(*out);
  }
  void run(zadazi::runtime::Task<void> task) {
    EXPECT_TRUE(rt_->run(std::move(task))) << "the task did not finish without the clock";
  }

  sqlite_storage::testing::TempDir dir_;
  std::shared_ptr<zadazi::runtime::TestRuntime> rt_ = std::make_shared<zadazi::runtime::TestRuntime>();
  std::shared_ptr<SqliteStore> store_;
  std::unique_ptr<SignalRowAdapter> adapter_;
};

TEST_F(StoreOverSqlite, RowsReachTheStoreAndComeBack) {
  auto& rows = *adapter_;
  const SharedText a = share_text("111:1@lid.0");
  const SharedText b = share_text("111@lid.0");
  const std::vector<zs::NamedRow> sessions = {{a, bytes_of("first")}, {b, bytes_of("second")}};
  ASSERT_TRUE(run(rows.put_sessions_batch(sessions)).has_value());
  EXPECT_EQ(run(rows.get_session(*a)).value(), bytes_of("first"));
  EXPECT_TRUE(run(rows.has_sessions_or_identities_for_user("111")).value());
  const std::vector<SharedText> gone = {a};
  ASSERT_TRUE(run(rows.delete_sessions_batch(gone)).has_value());
  EXPECT_EQ(run(rows.get_session(*a)).value(), std::nullopt);
  EXPECT_EQ(run(rows.get_session(*b)).value(), bytes_of("second"));

  const std::vector<zs::NamedIdentity> identities = {{a, key_of(1)}, {b, key_of(2)}};
  ASSERT_TRUE(run(rows.put_identities_batch(identities)).has_value());
  ASSERT_TRUE(run(rows.identity_write(*a, key_of(3))).has_value());
  EXPECT_EQ(run(rows.load_identity(*a)).value(), key_of(3));
  EXPECT_EQ(run(rows.load_identity(*b)).value(), key_of(2));
  ASSERT_TRUE(run(rows.delete_identity(*a)).has_value());
  EXPECT_EQ(run(rows.load_identity(*a)).value(), std::nullopt);
  const std::vector<SharedText> both = {a, b};
  ASSERT_TRUE(run(rows.delete_identities_batch(both)).has_value());
  ASSERT_TRUE(run(rows.delete_sessions_batch(both)).has_value());
  EXPECT_FALSE(run(rows.has_sessions_or_identities_for_user("111")).value());
}

// What the cache flushed is what a fresh cache over the reopened file loads; deletions reach the file too.
TEST_F(StoreOverSqlite, FlushedCacheStateSurvivesReopening) {
  const ProtocolAddress alice("111:1@lid", 0);
  const ProtocolAddress bob("222@lid", 0);
  {
    zs::SignalCache cache(100);
    zs::SessionRecord alice_record;
    alice_record.reservation_ceiling = 70;
    run(cache.store_session(alice, alice_record));
    run(cache.store_session(bob, zs::SessionRecord{}));
    ASSERT_TRUE(run(cache.save_identity(*adapter_, alice, key_of(7))).has_value());
    ASSERT_TRUE(run(cache.flush(*adapter_)).has_value());
    run(cache.delete_session(bob));
    ASSERT_TRUE(run(cache.flush(*adapter_)).has_value());
  }
  reopen();
  zs::SignalCache fresh(100);
  auto loaded = run(fresh.load_session_for_checkout(*adapter_, alice));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ((*loaded)->reservation_ceiling, 70u);
  EXPECT_EQ(run(fresh.load_session(*adapter_, bob)).value(), false);
  auto identity = run(fresh.get_identity(*adapter_, alice));
  ASSERT_TRUE(identity.has_value() && identity->has_value() && **identity != nullptr);
  EXPECT_EQ(***identity, std::vector<std::uint8_t>(32, 7));
  EXPECT_TRUE(run(fresh.user_has_state(*adapter_, "111")).value());
}

zs::SenderKeyRecord sender_key_with_chain(std::uint32_t chain_id) {
  zadazi::crypto::ThreadRandom rng;
  auto state = zadazi::libsignal::engine::generate_sender_key_state(chain_id, rng);
  EXPECT_TRUE(state.has_value());
  zs::SenderKeyRecord record;
  record.insert_front(std::move(*state));
  return record;
}

// Sender keys the cache flushed come back from the reopened file with their chains; a deleted one is gone.
TEST_F(StoreOverSqlite, FlushedSenderKeysSurviveReopening) {
  const std::string kept = "120363@g.us::111@lid::0";
  const std::string dropped = "120363@g.us::222@lid::0";
  zadazi::libsignal::Key32 signing{};
  {
    zs::SignalCache cache(100);
    zs::SenderKeyRecord record = sender_key_with_chain(7);
    signing = record.states.front().signing_public;
    run(cache.store_sender_key(kept, std::move(record), true));
    run(cache.store_sender_key(dropped, sender_key_with_chain(8)));
    ASSERT_TRUE(run(cache.flush(*adapter_)).has_value());
    EXPECT_FALSE(cache.fresh_sender_keys_flag()->load());
    ASSERT_TRUE(run(adapter_->get_sender_key(dropped)).value().has_value());
    run(cache.delete_sender_key(dropped));
    ASSERT_TRUE(run(cache.flush(*adapter_)).has_value());
  }
  reopen();
  zs::SignalCache fresh(100);
  auto loaded = run(fresh.load_sender_key(*adapter_, kept));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  ASSERT_TRUE(loaded->has_value() && **loaded != nullptr);
  ASSERT_EQ((**loaded)->states.size(), 1u);
  EXPECT_EQ((**loaded)->states.front().chain_id, 7u);
  EXPECT_EQ((**loaded)->states.front().signing_public, signing);
  auto gone = run(fresh.load_sender_key(*adapter_, dropped));
  ASSERT_TRUE(gone.has_value()) << gone.error().message;
  EXPECT_FALSE(gone->has_value());
}

// A one-time pre-key a committed session used leaves the file with the flush that made the session durable.
TEST_F(StoreOverSqlite, UsedPreKeyIsRemovedByTheFlushThatWritesItsSession) {
  const ProtocolAddress alice("111:1@lid", 0);
  ASSERT_TRUE(run(store_->store_prekey(42, Bytes::copy_from(std::string_view("pre-key 42")), true)).has_value());
  ASSERT_TRUE(run(store_->store_prekey(43, Bytes::copy_from(std::string_view("pre-key 43")), true)).has_value());
  zs::SignalCache cache(100);
  auto out = run(cache.checkout_session_async(*adapter_, alice));
  ASSERT_TRUE(out.has_value()) << out.error().message;
  auto committed =
      cache.commit_checkout(alice, zs::SessionRecord{}, out->token, out->generation, false, zs::kIndexByKey, 42);
  ASSERT_TRUE(std::holds_alternative<zs::Committed>(committed));
  EXPECT_TRUE(run(store_->load_prekey(42)).value().has_value()) << "kept until the session is written";
  ASSERT_TRUE(run(cache.flush(*adapter_)).has_value());
  reopen();
  EXPECT_FALSE(run(store_->load_prekey(42)).value().has_value());
  EXPECT_TRUE(run(store_->load_prekey(43)).value().has_value());
  EXPECT_TRUE(run(adapter_->get_session(alice.full_text())).value().has_value());
}

// A row the store refuses reaches the cache as a store error carrying the store's own text.
TEST_F(StoreOverSqlite, StoreFailuresReachTheCacheWithTheirCause) {
  {
    auto conn = sqlite_storage::sql::Connection::open(
        path(), {.create = false, .key = sqlite_storage::sql::RawKey(sqlite_storage::testing::kTestKey)});
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(conn->execute_batch("INSERT INTO identities (address, key, device_id) VALUES ('333@lid.0', x'0102', 1)")
                    .has_value());
  }
  auto direct = run(adapter_->load_identity("333@lid.0"));
  ASSERT_FALSE(direct.has_value());
  EXPECT_NE(direct.error().message.find("has invalid length 2"), std::string::npos) << direct.error().message;

  zs::SignalCache cache(100);
  auto through_cache = run(cache.get_identity(*adapter_, ProtocolAddress("333@lid", 0)));
  ASSERT_FALSE(through_cache.has_value());
  EXPECT_EQ(through_cache.error().kind, zs::CacheError::Kind::Store);
  EXPECT_EQ(through_cache.error().message, direct.error().message);
}

// The contract's own body for backends that cannot initialise a mobile device atomically: the same refusal on
// every call, and the device row as it was.
TEST_F(StoreOverSqlite, MobileInitialisationIsRefusedWithoutTouchingTheDevice) {
  ASSERT_TRUE(run(store_->create_new_device(persistence::new_device(0))).has_value());
  const auto before = run(store_->load_device_data());
  ASSERT_TRUE(before.has_value() && before->has_value());
  for (int call = 0; call < 2; ++call) {
    auto refused = run(store_->initialize_mobile_device());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), StoreError::Kind::InvalidConfig);
    EXPECT_EQ(refused.error().message(),
              "store configuration is invalid: atomic mobile initialization is unsupported by this backend");
  }
  EXPECT_EQ(run(store_->load_device_data()).value(), *before);
}

}  // namespace
}  // namespace orvalis::store
